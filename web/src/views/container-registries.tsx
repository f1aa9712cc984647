import { Badge, Button, Checkbox, Group, List, Loader, PasswordInput, Select, Stack, Switch, Table, Text, TextInput } from "@mantine/core";
import { Plus, Trash2 } from "lucide-react";
import { useState } from "react";
import type { NewRegistry, Registry } from "../api/containers";
import { ConfirmDialog } from "../components/confirm";
import { FormDialog } from "../components/form-dialog";
import { SubPage } from "../components/page";
import { ScrollTable } from "../components/scroll-table";
import { EmptyState, ErrorState, TableSkeleton } from "../components/states";
import { registryErrors } from "../forms/containers";
import { useAddRegistry, useDeleteRegistry, useRegistries, useRegistryReferences } from "../query/containers";
import { useAccount } from "../query/session";
import { formatTime } from "../tasks/model";

const EMPTY: NewRegistry = { name: "", url: "", protocol: "oci", username: "", password: "", insecure: false };

export default function ContainerRegistriesView() {
  const { role } = useAccount();
  const q = useRegistries();
  const [adding, setAdding] = useState(false);
  const [removing, setRemoving] = useState<Registry | null>(null);
  const add = (
    <Button leftSection={<Plus size={16} aria-hidden />} onClick={() => setAdding(true)}>
      Add registry
    </Button>
  );
  return (
    <SubPage
      back="/containers"
      backLabel="Containers"
      title="Image registries"
      hint={role === "admin" ? "Registries every node may pull container images from; a reseller's own registries serve only that reseller." : "Your own registries; containers may be made from their images."}
      action={add}
    >
      {q.isPending ? (
        <TableSkeleton rows={3} />
      ) : q.isError ? (
        <ErrorState error={q.error} what="the registries" onRetry={() => void q.refetch()} />
      ) : q.data.length === 0 ? (
        <EmptyState title="No registries" hint="Add a registry to make containers from its images; its name is the prefix of those images, as in name:image:tag." action={<Button onClick={() => setAdding(true)}>Add registry</Button>} />
      ) : (
        <ScrollTable label="Image registries" minWidth={700}>
          <Table striped verticalSpacing={6} fz="sm" aria-label="Image registries">
            <Table.Thead>
              <Table.Tr>
                <Table.Th>Name</Table.Th>
                <Table.Th>Address</Table.Th>
                <Table.Th>Protocol</Table.Th>
                <Table.Th>Sign-in</Table.Th>
                <Table.Th>Scope</Table.Th>
                <Table.Th>Added</Table.Th>
                <Table.Th />
              </Table.Tr>
            </Table.Thead>
            <Table.Tbody>
              {q.data.map((r) => (
                <Table.Tr key={r.id} data-testid={`registry-row-${r.name}`}>
                  <Table.Td fw={500}>{r.name}</Table.Td>
                  <Table.Td ff="monospace">
                    {r.url}
                    {r.insecure && (
                      <Badge ml={6} size="xs" color="orange" variant="light">
                        certificate not checked
                      </Badge>
                    )}
                  </Table.Td>
                  <Table.Td>{r.protocol || "—"}</Table.Td>
                  <Table.Td>{r.username || "anonymous"}</Table.Td>
                  <Table.Td>{r.reseller_id ? `reseller ${r.reseller_id}` : "everyone"}</Table.Td>
                  <Table.Td>{formatTime(r.created_at)}</Table.Td>
                  <Table.Td>
                    <Button size="compact-xs" variant="light" color="red" leftSection={<Trash2 size={12} aria-hidden />} onClick={() => setRemoving(r)} aria-label={`Remove ${r.name}`}>
                      Remove
                    </Button>
                  </Table.Td>
                </Table.Tr>
              ))}
            </Table.Tbody>
          </Table>
        </ScrollTable>
      )}
      {adding && <AddRegistryDialog onClose={() => setAdding(false)} />}
      {removing && <RemoveRegistryDialog r={removing} onClose={() => setRemoving(null)} />}
    </SubPage>
  );
}

function AddRegistryDialog({ onClose }: { onClose: () => void }) {
  const [form, setForm] = useState<NewRegistry>(EMPTY);
  const [touched, setTouched] = useState(false);
  const add = useAddRegistry();
  const errors = registryErrors(form);
  const text = (k: "name" | "url" | "username") => ({
    value: form[k],
    onChange: (e: React.ChangeEvent<HTMLInputElement>) => setForm({ ...form, [k]: e.currentTarget.value }),
    error: touched && errors[k],
  });
  const submit = () => {
    setTouched(true);
    if (Object.keys(errors).length > 0) return;
    add.mutate({ ...form, name: form.name.trim(), url: form.url.trim(), username: form.username.trim() }, { onSuccess: onClose });
  };
  return (
    <FormDialog title="Add an image registry" submitLabel="Add" busy={add.isPending} error={add.error} onSubmit={submit} onClose={onClose}>
      <TextInput label="Name" description="Also the prefix of its images" required data-autofocus autoComplete="off" {...text("name")} />
      <TextInput label="Address" placeholder="https://registry.example:5000" required autoComplete="off" {...text("url")} />
      <Select
        label="Protocol"
        data={[
          { value: "oci", label: "OCI" },
          { value: "docker", label: "Docker" },
        ]}
        value={form.protocol}
        onChange={(v) => setForm({ ...form, protocol: v ?? "oci" })}
        allowDeselect={false}
      />
      <TextInput label="User name" description="Empty: pulled without signing in" autoComplete="off" {...text("username")} />
      <PasswordInput label="Password" autoComplete="new-password" value={form.password} onChange={(e) => setForm({ ...form, password: e.currentTarget.value })} />
      <Switch label="Do not check the registry's certificate" checked={form.insecure} onChange={(e) => setForm({ ...form, insecure: e.currentTarget.checked })} />
    </FormDialog>
  );
}

// The containers still made from the registry's images are named before
// anything is removed; removing it anyway takes a second, explicit choice.
function RemoveRegistryDialog({ r, onClose }: { r: Registry; onClose: () => void }) {
  const refs = useRegistryReferences(r.id);
  const del = useDeleteRegistry();
  const [force, setForce] = useState(false);
  const used = refs.data ?? [];
  return (
    <ConfirmDialog
      opened
      title={`Remove ${r.name}`}
      confirmLabel="Remove"
      busy={del.isPending}
      error={del.error}
      onClose={onClose}
      onConfirm={() => del.mutate({ id: r.id, force }, { onSuccess: onClose })}
    >
      <Stack gap="xs">
        <Text size="sm">Remove the registry {r.name} ({r.url})? Nodes forget it and no new container can be made from its images.</Text>
        {refs.isPending ? (
          <Group gap="xs">
            <Loader size="xs" aria-hidden />
            <Text size="sm">Looking for containers that use it…</Text>
          </Group>
        ) : used.length > 0 ? (
          <>
            <Text size="sm">These containers were made from its images:</Text>
            <List size="sm">
              {used.map((n) => (
                <List.Item key={n}>{n}</List.Item>
              ))}
            </List>
            <Checkbox label="Remove it anyway" checked={force} onChange={(e) => setForce(e.currentTarget.checked)} />
          </>
        ) : null}
      </Stack>
    </ConfirmDialog>
  );
}
