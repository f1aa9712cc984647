import { ActionIcon, Button, Stack, Table, Text, TextInput } from "@mantine/core";
import { Plus, Search, Trash2 } from "lucide-react";
import { useState } from "react";
import type { ServerPool } from "../api/types";
import { ConfirmDialog } from "../components/confirm";
import { FormDialog } from "../components/form-dialog";
import { SubPage } from "../components/page";
import { SortTh, type Sort } from "../components/sortable";
import { EmptyState, ErrorState, TableSkeleton } from "../components/states";
import { filterRows, poolNameError, sortRows } from "../forms/accounts";
import { useCreateServerPool, useDeleteServerPool, useServerPools } from "../query/accounts";
import { useAccount } from "../query/session";

export default function ServerPoolsView() {
  const { role } = useAccount();
  const admin = role === "admin";
  const q = useServerPools();
  const [filter, setFilter] = useState("");
  const [sort, setSort] = useState<Sort<keyof ServerPool>>({ key: "name", dir: "asc" });
  const [creating, setCreating] = useState(false);
  const [deleting, setDeleting] = useState<string | null>(null);
  const del = useDeleteServerPool();
  const rows = sortRows(filterRows(q.data ?? [], filter, ["name", "owner"]), sort.key, sort.dir);
  const closeDelete = () => {
    setDeleting(null);
    del.reset();
  };

  return (
    <SubPage
      back="/settings"
      backLabel="Settings"
      title="Server pools"
      hint={admin ? "Named groups of nodes." : "The pools your VMs can be placed in."}
      action={
        admin && (
          <Button leftSection={<Plus size={16} aria-hidden />} onClick={() => setCreating(true)}>
            New pool
          </Button>
        )
      }
    >
      {q.isPending ? (
        <TableSkeleton rows={4} />
      ) : q.isError ? (
        <ErrorState error={q.error} what="the server pools" onRetry={() => void q.refetch()} />
      ) : (q.data ?? []).length === 0 ? (
        <EmptyState
          title="No server pools"
          hint={admin ? "Create a pool, then choose it on a node's page." : "An administrator can give you pools."}
        />
      ) : (
        <Stack gap="sm">
          <TextInput
            aria-label="Filter pools"
            placeholder="Filter"
            leftSection={<Search size={14} aria-hidden />}
            value={filter}
            onChange={(e) => setFilter(e.currentTarget.value)}
            w={240}
          />
          <Table striped verticalSpacing={6} fz="sm" aria-label="Server pools">
            <Table.Thead>
              <Table.Tr>
                <SortTh k="name" sort={sort} onSort={setSort}>
                  Name
                </SortTh>
                <SortTh k="owner" sort={sort} onSort={setSort}>
                  Owner
                </SortTh>
                {admin && <Table.Th w={60} />}
              </Table.Tr>
            </Table.Thead>
            <Table.Tbody>
              {rows.map((p) => (
                <Table.Tr key={p.name} data-testid={`pool-row-${p.name}`}>
                  <Table.Td fw={500}>{p.name}</Table.Td>
                  <Table.Td>{p.owner || "—"}</Table.Td>
                  {admin && (
                    <Table.Td>
                      <ActionIcon variant="subtle" color="red" aria-label={`Delete ${p.name}`} onClick={() => setDeleting(p.name)}>
                        <Trash2 size={16} aria-hidden />
                      </ActionIcon>
                    </Table.Td>
                  )}
                </Table.Tr>
              ))}
            </Table.Tbody>
          </Table>
          {rows.length === 0 && (
            <Text size="sm" c="dimmed">
              No pool matches the filter.
            </Text>
          )}
        </Stack>
      )}
      {admin && <CreatePoolDialog opened={creating} onClose={() => setCreating(false)} />}
      <ConfirmDialog
        opened={deleting !== null}
        title={`Delete ${deleting ?? ""}`}
        confirmLabel="Delete"
        busy={del.isPending}
        error={del.error}
        onClose={closeDelete}
        onConfirm={() => deleting && del.mutate(deleting, { onSuccess: closeDelete })}
      >
        Delete the server pool {deleting}? Its nodes are left without a pool; their VMs keep running.
      </ConfirmDialog>
    </SubPage>
  );
}

function CreatePoolDialog({ opened, onClose }: { opened: boolean; onClose: () => void }) {
  const [name, setName] = useState("");
  const [touched, setTouched] = useState(false);
  const create = useCreateServerPool();
  const err = poolNameError(name);
  const close = () => {
    setName("");
    setTouched(false);
    create.reset();
    onClose();
  };
  const submit = () => {
    setTouched(true);
    if (err) return;
    create.mutate(name.trim(), { onSuccess: close });
  };
  return (
    <FormDialog opened={opened} title="New server pool" submitLabel="Create" busy={create.isPending} error={create.error} onSubmit={submit} onClose={close}>
      <TextInput label="Name" required data-autofocus value={name} onChange={(e) => setName(e.currentTarget.value)} error={touched && err} />
    </FormDialog>
  );
}
