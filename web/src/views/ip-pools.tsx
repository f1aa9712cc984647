import { ActionIcon, Box, Button, Group, Progress, Stack, Table, Tabs, Text, TextInput, Title } from "@mantine/core";
import { Plus, Trash2 } from "lucide-react";
import { useState } from "react";
import { useNavigate, useSearchParams } from "react-router";
import type { IPv4PoolRow, IPv6PoolRow } from "../api/types";
import { ConfirmDialog } from "../components/confirm";
import { FormDialog } from "../components/form-dialog";
import { SortTh, type Sort } from "../components/sortable";
import { EmptyState, ErrorState, TableSkeleton } from "../components/states";
import { sortRows } from "../forms/accounts";
import { ipv6PoolError, type IPv6PoolForm } from "../forms/ippools";
import { useAddIPv4Pool, useAddIPv6Pool, useDeleteIPv4Pool, useDeleteIPv6Pool, useIPv4Pools, useIPv6Pools } from "../query/ippools";

export default function IPPoolsView() {
  const [params, setParams] = useSearchParams();
  const tab = params.get("family") === "ipv6" ? "ipv6" : "ipv4";
  return (
    <Stack gap="md">
      <Box>
        <Title order={1} size="h3">
          IP pools
        </Title>
        <Text size="sm" c="dimmed">
          Public addresses handed to VMs.
        </Text>
      </Box>
      <Tabs value={tab} onChange={(v) => setParams(v === "ipv6" ? { family: "ipv6" } : {})} keepMounted={false}>
        <Tabs.List>
          <Tabs.Tab value="ipv4">IPv4</Tabs.Tab>
          <Tabs.Tab value="ipv6">IPv6</Tabs.Tab>
        </Tabs.List>
        <Tabs.Panel value="ipv4" pt="md">
          <IPv4List />
        </Tabs.Panel>
        <Tabs.Panel value="ipv6" pt="md">
          <IPv6List />
        </Tabs.Panel>
      </Tabs>
    </Stack>
  );
}

function rowProps(go: () => void) {
  return {
    tabIndex: 0,
    style: { cursor: "pointer" },
    onClick: go,
    onKeyDown: (e: React.KeyboardEvent) => {
      if (e.key === "Enter" && e.target === e.currentTarget) go();
    },
  };
}

function IPv4List() {
  const q = useIPv4Pools();
  const navigate = useNavigate();
  const [sort, setSort] = useState<Sort<keyof IPv4PoolRow>>({ key: "name", dir: "asc" });
  const [adding, setAdding] = useState(false);
  const [deleting, setDeleting] = useState<IPv4PoolRow | null>(null);
  const del = useDeleteIPv4Pool();
  const close = () => {
    setDeleting(null);
    del.reset();
  };
  const rows = sortRows(q.data ?? [], sort.key, sort.dir);
  return (
    <Stack gap="sm">
      <Group justify="flex-end">
        <Button leftSection={<Plus size={16} aria-hidden />} onClick={() => setAdding(true)}>
          New IPv4 pool
        </Button>
      </Group>
      {q.isPending ? (
        <TableSkeleton rows={4} />
      ) : q.isError ? (
        <ErrorState error={q.error} what="the IPv4 pools" onRetry={() => void q.refetch()} />
      ) : rows.length === 0 ? (
        <EmptyState title="No IPv4 pools" hint="Create a pool, then add its addresses on the pool's page." />
      ) : (
        <Table.ScrollContainer minWidth={640}>
          <Table striped highlightOnHover verticalSpacing={6} fz="sm" aria-label="IPv4 pools">
            <Table.Thead>
              <Table.Tr>
                <SortTh k="name" sort={sort} onSort={setSort}>
                  Name
                </SortTh>
                <SortTh k="gateway_ip" sort={sort} onSort={setSort}>
                  Gateway
                </SortTh>
                <SortTh k="total" sort={sort} onSort={setSort}>
                  Addresses
                </SortTh>
                <SortTh k="percent" sort={sort} onSort={setSort}>
                  Used
                </SortTh>
                <Table.Th w={50} />
              </Table.Tr>
            </Table.Thead>
            <Table.Tbody>
              {rows.map((p) => (
                <Table.Tr key={p.id} {...rowProps(() => navigate(`/ip-pools/ipv4/${p.id}`))} data-testid={`ipv4-pool-${p.name}`}>
                  <Table.Td fw={500}>{p.name || "—"}</Table.Td>
                  <Table.Td>{p.gateway_ip || "—"}</Table.Td>
                  <Table.Td>
                    {p.free} free of {p.total}
                  </Table.Td>
                  <Table.Td miw={140}>
                    <Group gap="xs" wrap="nowrap">
                      <Progress value={p.percent} w={90} color={p.percent >= 90 ? "red" : "blue"} aria-label={`${p.name} used`} />
                      <Text size="xs">{p.percent}%</Text>
                    </Group>
                  </Table.Td>
                  <Table.Td onClick={(e) => e.stopPropagation()}>
                    <ActionIcon variant="subtle" color="red" aria-label={`Delete ${p.name}`} onClick={() => setDeleting(p)}>
                      <Trash2 size={16} aria-hidden />
                    </ActionIcon>
                  </Table.Td>
                </Table.Tr>
              ))}
            </Table.Tbody>
          </Table>
        </Table.ScrollContainer>
      )}
      <AddIPv4Dialog opened={adding} onClose={() => setAdding(false)} onAdded={(id) => navigate(`/ip-pools/ipv4/${id}`)} />
      <ConfirmDialog
        opened={deleting !== null}
        title={`Delete ${deleting?.name ?? ""}`}
        confirmLabel="Delete"
        busy={del.isPending}
        error={del.error}
        onClose={close}
        onConfirm={() => deleting && del.mutate(deleting.name, { onSuccess: close })}
      >
        Delete the IPv4 pool {deleting?.name} and its {deleting?.total ?? 0} addresses? A pool with assigned addresses cannot be deleted.
      </ConfirmDialog>
    </Stack>
  );
}

function AddIPv4Dialog({ opened, onClose, onAdded }: { opened: boolean; onClose: () => void; onAdded: (id: number) => void }) {
  const [name, setName] = useState("");
  const [touched, setTouched] = useState(false);
  const add = useAddIPv4Pool();
  // The route takes the name as given, so only an empty one is refused.
  const err = name === "" ? "Name is required" : null;
  const close = () => {
    setName("");
    setTouched(false);
    add.reset();
    onClose();
  };
  const submit = () => {
    setTouched(true);
    if (err) return;
    add.mutate(name, {
      onSuccess: (r) => {
        close();
        onAdded(r.id);
      },
    });
  };
  return (
    <FormDialog opened={opened} title="New IPv4 pool" submitLabel="Create" busy={add.isPending} error={add.error} onSubmit={submit} onClose={close}>
      <TextInput label="Name" required data-autofocus value={name} onChange={(e) => setName(e.currentTarget.value)} error={touched && err} />
    </FormDialog>
  );
}

function IPv6List() {
  const q = useIPv6Pools();
  const navigate = useNavigate();
  const [sort, setSort] = useState<Sort<keyof IPv6PoolRow>>({ key: "name", dir: "asc" });
  const [adding, setAdding] = useState(false);
  const [deleting, setDeleting] = useState<IPv6PoolRow | null>(null);
  const del = useDeleteIPv6Pool();
  const close = () => {
    setDeleting(null);
    del.reset();
  };
  const rows = sortRows(q.data ?? [], sort.key, sort.dir);
  return (
    <Stack gap="sm">
      <Group justify="flex-end">
        <Button leftSection={<Plus size={16} aria-hidden />} onClick={() => setAdding(true)}>
          New IPv6 pool
        </Button>
      </Group>
      {q.isPending ? (
        <TableSkeleton rows={4} />
      ) : q.isError ? (
        <ErrorState error={q.error} what="the IPv6 pools" onRetry={() => void q.refetch()} />
      ) : rows.length === 0 ? (
        <EmptyState title="No IPv6 pools" hint="Create a pool from a base prefix and the size of each VM's block." />
      ) : (
        <Table.ScrollContainer minWidth={640}>
          <Table striped highlightOnHover verticalSpacing={6} fz="sm" aria-label="IPv6 pools">
            <Table.Thead>
              <Table.Tr>
                <SortTh k="name" sort={sort} onSort={setSort}>
                  Name
                </SortTh>
                <SortTh k="base" sort={sort} onSort={setSort}>
                  Prefix
                </SortTh>
                <SortTh k="assignments" sort={sort} onSort={setSort}>
                  Block size
                </SortTh>
                <SortTh k="servers" sort={sort} onSort={setSort}>
                  Nodes
                </SortTh>
                <Table.Th w={50} />
              </Table.Tr>
            </Table.Thead>
            <Table.Tbody>
              {rows.map((p) => (
                <Table.Tr key={p.id} {...rowProps(() => navigate(`/ip-pools/ipv6/${p.id}`))}>
                  <Table.Td fw={500}>{p.name || "—"}</Table.Td>
                  <Table.Td ff="monospace">
                    {p.base}/{p.cidr}
                  </Table.Td>
                  <Table.Td>/{p.assignments}</Table.Td>
                  <Table.Td>{p.servers || "—"}</Table.Td>
                  <Table.Td onClick={(e) => e.stopPropagation()}>
                    <ActionIcon variant="subtle" color="red" aria-label={`Delete ${p.base}/${p.cidr}`} onClick={() => setDeleting(p)}>
                      <Trash2 size={16} aria-hidden />
                    </ActionIcon>
                  </Table.Td>
                </Table.Tr>
              ))}
            </Table.Tbody>
          </Table>
        </Table.ScrollContainer>
      )}
      <AddIPv6Dialog opened={adding} onClose={() => setAdding(false)} onAdded={(id) => navigate(`/ip-pools/ipv6/${id}`)} />
      <ConfirmDialog
        opened={deleting !== null}
        title={`Delete ${deleting ? `${deleting.base}/${deleting.cidr}` : ""}`}
        confirmLabel="Delete"
        busy={del.isPending}
        error={del.error}
        onClose={close}
        onConfirm={() => deleting && del.mutate(deleting.id, { onSuccess: close })}
      >
        Delete the IPv6 pool {deleting?.name || `${deleting?.base}/${deleting?.cidr}`}? A pool with assigned blocks cannot be deleted.
      </ConfirmDialog>
    </Stack>
  );
}

const EMPTY_V6: IPv6PoolForm = { base: "", cidr: "48", assignments: "64", servers: "" };

function AddIPv6Dialog({ opened, onClose, onAdded }: { opened: boolean; onClose: () => void; onAdded: (id: number) => void }) {
  const [f, setF] = useState<IPv6PoolForm>(EMPTY_V6);
  const [touched, setTouched] = useState(false);
  const add = useAddIPv6Pool();
  const err = ipv6PoolError(f);
  const set = (k: keyof IPv6PoolForm) => (e: React.ChangeEvent<HTMLInputElement>) => {
    const v = e.currentTarget.value;
    setF((cur) => ({ ...cur, [k]: v }));
  };
  const close = () => {
    setF(EMPTY_V6);
    setTouched(false);
    add.reset();
    onClose();
  };
  const submit = () => {
    setTouched(true);
    if (err) return;
    add.mutate(f, {
      onSuccess: (r) => {
        close();
        onAdded(r.id);
      },
    });
  };
  return (
    <FormDialog opened={opened} title="New IPv6 pool" submitLabel="Create" busy={add.isPending} error={add.error} onSubmit={submit} onClose={close}>
      <TextInput label="Base address" required data-autofocus placeholder="2001:db8::" value={f.base} onChange={set("base")} />
      <Group grow>
        <TextInput label="Pool prefix length" required inputMode="numeric" value={f.cidr} onChange={set("cidr")} />
        <TextInput label="Block per VM" required inputMode="numeric" value={f.assignments} onChange={set("assignments")} />
      </Group>
      <TextInput label="Nodes" description="Comma-separated host names." value={f.servers} onChange={set("servers")} />
      {touched && err && (
        <Text size="sm" c="red" role="alert">
          {err}
        </Text>
      )}
    </FormDialog>
  );
}
