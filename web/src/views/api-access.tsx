import { ActionIcon, Button, Group, Stack, Table, Text, TextInput } from "@mantine/core";
import { Pencil, Plus, Search, Trash2 } from "lucide-react";
import { useState } from "react";
import type { ApiKey } from "../api/types";
import { ConfirmDialog } from "../components/confirm";
import { FormDialog } from "../components/form-dialog";
import { SubPage } from "../components/page";
import { SortTh, type Sort } from "../components/sortable";
import { EmptyState, ErrorState, TableSkeleton } from "../components/states";
import { filterRows, sortRows } from "../forms/accounts";
import { apiKeyErrors, type ApiKeyForm } from "../forms/profile";
import { useApiKeys, useCreateApiKey, useDeleteApiKey, useUpdateApiKey } from "../query/profile";
import { useAccount } from "../query/session";

type SortKey = "id" | "owner" | "ip_address";

export default function ApiAccessView() {
  const { role } = useAccount();
  const admin = role === "admin";
  const q = useApiKeys();
  const [filter, setFilter] = useState("");
  const [sort, setSort] = useState<Sort<SortKey>>({ key: "id", dir: "asc" });
  const [editing, setEditing] = useState<ApiKey | "new" | null>(null);
  const [deleting, setDeleting] = useState<ApiKey | null>(null);
  const del = useDeleteApiKey();
  const rows = sortRows(filterRows(q.data ?? [], filter, ["owner", "ip_address", "permissions"]), sort.key, sort.dir);
  const closeDelete = () => {
    setDeleting(null);
    del.reset();
  };
  return (
    <SubPage
      back={admin ? "/settings" : "/profile"}
      backLabel={admin ? "Settings" : "Profile"}
      title="API access"
      hint={admin ? "Keys of every account, each for one client address." : "The API keys of your account."}
      action={
        admin && (
          <Button leftSection={<Plus size={16} aria-hidden />} onClick={() => setEditing("new")}>
            New key
          </Button>
        )
      }
    >
      {q.isPending ? (
        <TableSkeleton rows={4} />
      ) : q.isError ? (
        <ErrorState error={q.error} what="the API keys" onRetry={() => void q.refetch()} />
      ) : (q.data ?? []).length === 0 ? (
        <EmptyState title="No API keys" hint={admin ? "Create a key for an account and the address it calls from." : "An administrator can create keys for you."} />
      ) : (
        <Stack gap="sm">
          <TextInput aria-label="Filter keys" placeholder="Filter" leftSection={<Search size={14} aria-hidden />} value={filter} onChange={(e) => setFilter(e.currentTarget.value)} w={240} />
          <Table.ScrollContainer minWidth={640}>
            <Table striped verticalSpacing={6} fz="sm" aria-label="API keys">
              <Table.Thead>
                <Table.Tr>
                  <SortTh k="id" sort={sort} onSort={setSort}>
                    ID
                  </SortTh>
                  <SortTh k="owner" sort={sort} onSort={setSort}>
                    Owner
                  </SortTh>
                  <SortTh k="ip_address" sort={sort} onSort={setSort}>
                    Address
                  </SortTh>
                  <Table.Th>Key</Table.Th>
                  <Table.Th>Permissions</Table.Th>
                  {admin && <Table.Th w={80} />}
                </Table.Tr>
              </Table.Thead>
              <Table.Tbody>
                {rows.map((k) => (
                  <Table.Tr key={k.id}>
                    <Table.Td>{k.id}</Table.Td>
                    <Table.Td>{k.owner}</Table.Td>
                    <Table.Td>{k.ip_address || "—"}</Table.Td>
                    <Table.Td ff="monospace">{k.api_key}</Table.Td>
                    <Table.Td>{k.permissions || "—"}</Table.Td>
                    {admin && (
                      <Table.Td>
                        <Group gap={2} wrap="nowrap">
                          <ActionIcon variant="subtle" aria-label={`Edit key ${k.id}`} onClick={() => setEditing(k)}>
                            <Pencil size={16} aria-hidden />
                          </ActionIcon>
                          <ActionIcon variant="subtle" color="red" aria-label={`Delete key ${k.id}`} onClick={() => setDeleting(k)}>
                            <Trash2 size={16} aria-hidden />
                          </ActionIcon>
                        </Group>
                      </Table.Td>
                    )}
                  </Table.Tr>
                ))}
              </Table.Tbody>
            </Table>
          </Table.ScrollContainer>
          {rows.length === 0 && (
            <Text size="sm" c="dimmed">
              No key matches the filter.
            </Text>
          )}
        </Stack>
      )}
      {editing !== null && <KeyDialog k={editing === "new" ? null : editing} onClose={() => setEditing(null)} />}
      <ConfirmDialog
        opened={deleting !== null}
        title={`Delete key ${deleting?.id ?? ""}`}
        confirmLabel="Delete"
        busy={del.isPending}
        error={del.error}
        onClose={closeDelete}
        onConfirm={() => deleting && del.mutate(deleting.id, { onSuccess: closeDelete })}
      >
        Delete the API key {deleting?.id} of {deleting?.owner} for {deleting?.ip_address || "no address"}?
      </ConfirmDialog>
    </SubPage>
  );
}

function KeyDialog({ k, onClose }: { k: ApiKey | null; onClose: () => void }) {
  const creating = k === null;
  const [f, setF] = useState<ApiKeyForm>({ owner: k?.owner ?? "", ip: k?.ip_address ?? "", key: k?.api_key ?? "", permissions: k?.permissions ?? "" });
  const [touched, setTouched] = useState(false);
  const create = useCreateApiKey();
  const update = useUpdateApiKey();
  // An update sends the address as typed; only the create route requires one.
  const errors = touched && creating ? apiKeyErrors(f) : {};
  const set = (name: keyof ApiKeyForm) => (e: React.ChangeEvent<HTMLInputElement>) => {
    const v = e.currentTarget.value;
    setF((cur) => ({ ...cur, [name]: v }));
  };
  const submit = () => {
    setTouched(true);
    if (creating) {
      if (Object.keys(apiKeyErrors(f)).length > 0) return;
      create.mutate(f, { onSuccess: onClose });
    } else {
      update.mutate({ id: k.id, ip: f.ip, permissions: f.permissions }, { onSuccess: onClose });
    }
  };
  return (
    <FormDialog
      title={creating ? "New API key" : `Edit key ${k.id}`}
      submitLabel={creating ? "Create" : "Save"}
      busy={create.isPending || update.isPending}
      error={create.error ?? update.error}
      onSubmit={submit}
      onClose={onClose}
    >
      {creating && <TextInput label="Owner" description="Account or VM name; empty: yourself." value={f.owner} onChange={set("owner")} data-autofocus />}
      <TextInput label="Client address" description="“*” for any address." value={f.ip} onChange={set("ip")} error={errors.ip} required={creating} />
      {creating && <TextInput label="Key" value={f.key} onChange={set("key")} error={errors.key} required autoComplete="off" />}
      <TextInput label="Permissions" value={f.permissions} onChange={set("permissions")} />
    </FormDialog>
  );
}
