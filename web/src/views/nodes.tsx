import { Anchor, Badge, Box, Button, Group, Pagination, Progress, Select, Stack, Table, Text, TextInput, Title, Tooltip } from "@mantine/core";
import { Plus, Search } from "lucide-react";
import { useState } from "react";
import { Link, useNavigate } from "react-router";
import type { NodeListRow, NodeStats } from "../api/types";
import { useLatestSearchParams } from "../app/search-params";
import { FormDialog } from "../components/form-dialog";
import { EmptyState, ErrorState, TableSkeleton } from "../components/states";
import { useNodeStatsStream } from "../events/nodeStats";
import { EMPTY_NODE_FORM, mibText, nodeCreateBody, nodeFormErrors, nodeReachable, percent, type NodeForm } from "../forms/fleet";
import { useCreateNode, useNodePage } from "../query/fleet";

const PAGE_SIZES = ["30", "50", "100", "200"];

// With `register` (the address "/node/add") the page opens with the
// registration dialog; closing it leaves the plain list.
export default function NodesView({ register = false }: { register?: boolean }) {
  const [params, setParams] = useLatestSearchParams();
  const limit = PAGE_SIZES.includes(params.get("limit") ?? "") ? Number(params.get("limit")) : 30;
  const pageRaw = Number(params.get("page"));
  const page = Number.isSafeInteger(pageRaw) && pageRaw >= 1 ? pageRaw : 1;
  const search = params.get("q") ?? "";
  const [typed, setTyped] = useState(search);
  const [registering, setRegistering] = useState(register);
  const navigate = useNavigate();
  const closeRegistration = () => {
    setRegistering(false);
    if (register) navigate("/nodes", { replace: true });
  };
  const q = useNodePage({ limit, offset: (page - 1) * limit, search });
  const live = useNodeStatsStream();

  const set = (next: Record<string, string>) =>
    setParams((cur) => {
      const n = new URLSearchParams(cur);
      for (const [k, v] of Object.entries(next)) if (v === "") n.delete(k); else n.set(k, v);
      return n;
    });
  const total = q.data?.total ?? 0;
  const pages = Math.max(1, Math.ceil(total / limit));

  return (
    <Stack gap="md">
      <Group justify="space-between" align="flex-end" wrap="wrap">
        <Box>
          <Title order={1} size="h3">
            Nodes
          </Title>
          <Text size="sm" c="dimmed">
            The hosts that run VMs and containers. {live.state === "open" ? "Load figures are live." : "Live figures are reconnecting."}
          </Text>
        </Box>
        <Button leftSection={<Plus size={16} aria-hidden />} onClick={() => setRegistering(true)}>
          Register node
        </Button>
      </Group>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          set({ q: typed.trim(), page: "1" });
        }}
      >
        <TextInput
          aria-label="Search nodes"
          placeholder="Search host name, address or pool"
          leftSection={<Search size={14} aria-hidden />}
          value={typed}
          onChange={(e) => setTyped(e.currentTarget.value)}
          onBlur={() => typed.trim() !== search && set({ q: typed.trim(), page: "1" })}
          maw={360}
        />
      </form>

      {q.isPending ? (
        <TableSkeleton />
      ) : q.isError ? (
        <ErrorState error={q.error} what="the nodes" onRetry={() => void q.refetch()} />
      ) : total === 0 && search === "" ? (
        <EmptyState
          title="No nodes yet"
          hint="Register a node with its host name and address; the panel then shows the key the node must accept for root over SSH."
          action={<Button onClick={() => setRegistering(true)}>Register node</Button>}
        />
      ) : q.data.rows.length === 0 ? (
        <Text size="sm" c="dimmed">
          No node matches “{search}”.
        </Text>
      ) : (
        <>
          <Table.ScrollContainer minWidth={820}>
            <Table striped highlightOnHover verticalSpacing={6} fz="sm" aria-label="Nodes">
              <Table.Thead>
                <Table.Tr>
                  <Table.Th>Host name</Table.Th>
                  <Table.Th>Address</Table.Th>
                  <Table.Th>Pool</Table.Th>
                  <Table.Th>State</Table.Th>
                  <Table.Th w={60}>VMs</Table.Th>
                  <Table.Th w={140}>CPU</Table.Th>
                  <Table.Th w={140}>Memory</Table.Th>
                  <Table.Th>Size</Table.Th>
                </Table.Tr>
              </Table.Thead>
              <Table.Tbody>
                {q.data.rows.map((n) => (
                  <NodeRowView key={n.id} n={n} live={live.latest.get(n.hostname)} />
                ))}
              </Table.Tbody>
            </Table>
          </Table.ScrollContainer>
          <Group justify="space-between" wrap="wrap">
            <Select
              aria-label="Nodes per page"
              data={PAGE_SIZES}
              value={String(limit)}
              onChange={(v) => v && set({ limit: v, page: "1" })}
              w={90}
              size="xs"
              allowDeselect={false}
            />
            <Text size="sm" c="dimmed" data-testid="node-total">
              {total} node{total === 1 ? "" : "s"}
            </Text>
            <Pagination
              total={pages}
              value={Math.min(page, pages)}
              onChange={(p) => set({ page: String(p) })}
              size="sm"
              getControlProps={(c) => ({ "aria-label": `${c} page` })}
            />
          </Group>
        </>
      )}
      {registering && <RegisterNodeDialog onClose={closeRegistration} />}
    </Stack>
  );
}

function NodeRowView({ n, live }: { n: NodeListRow; live: NodeStats | undefined }) {
  const s = live ?? n;
  const cpu = s.cpu_user + s.cpu_sys + s.cpu_steal;
  return (
    <Table.Tr data-testid={`node-row-${n.hostname}`}>
      <Table.Td fw={500}>
        <Anchor component={Link} to={`/nodes/${encodeURIComponent(n.hostname)}`} size="sm">
          {n.hostname}
        </Anchor>
      </Table.Td>
      <Table.Td ff="monospace">{n.ip_address}</Table.Td>
      <Table.Td>{n.pool || "—"}</Table.Td>
      <Table.Td>
        <NodeStateBadge enabled={n.enabled} maintenance={n.mantinencemode} reachable={nodeReachable(n)} />
      </Table.Td>
      <Table.Td>{n.vm_count}</Table.Td>
      <Table.Td>
        <Meter label={`CPU of ${n.hostname}`} value={cpu} />
      </Table.Td>
      <Table.Td>
        <Meter label={`Memory of ${n.hostname}`} value={s.ram_used} />
      </Table.Td>
      <Table.Td>
        <Text size="xs" c="dimmed">
          {n.cpu_num > 0 ? `${n.cpu_num} CPU · ` : ""}
          {mibText(n.totalmem)} RAM
        </Text>
      </Table.Td>
    </Table.Tr>
  );
}

export function NodeStateBadge({ enabled, maintenance, reachable }: { enabled: boolean; maintenance: boolean; reachable: boolean }) {
  if (!enabled) return <Badge color="gray" variant="light">Disabled</Badge>;
  if (maintenance) return <Badge color="yellow" variant="light">Maintenance</Badge>;
  return reachable ? (
    <Badge color="green" variant="light">Online</Badge>
  ) : (
    <Tooltip label="The panel cannot reach the node over SSH">
      <Badge color="red" variant="light" tabIndex={0}>
        Unreachable
      </Badge>
    </Tooltip>
  );
}

export function Meter({ label, value }: { label: string; value: number }) {
  const color = value >= 90 ? "red" : value >= 70 ? "orange" : "blue";
  return (
    <Group gap={6} wrap="nowrap">
      <Progress value={Number.isFinite(value) ? Math.min(100, Math.max(0, value)) : 0} color={color} size="sm" w={70} aria-label={label} />
      <Text size="xs" c="dimmed" miw={48}>
        {percent(value)}
      </Text>
    </Group>
  );
}

function RegisterNodeDialog({ onClose }: { onClose: () => void }) {
  const [form, setForm] = useState<NodeForm>(EMPTY_NODE_FORM);
  const [touched, setTouched] = useState(false);
  const create = useCreateNode();
  const navigate = useNavigate();
  const errors = nodeFormErrors(form);
  const field = (k: keyof NodeForm) => ({
    value: form[k],
    onChange: (e: React.ChangeEvent<HTMLInputElement>) => setForm({ ...form, [k]: e.currentTarget.value }),
    error: touched && errors[k],
  });
  const submit = () => {
    setTouched(true);
    if (Object.keys(errors).length > 0) return;
    create.mutate(nodeCreateBody(form), { onSuccess: (r) => navigate(`/nodes/${encodeURIComponent(r.hostname)}`) });
  };
  return (
    <FormDialog title="Register a node" submitLabel="Register" busy={create.isPending} error={create.error} onSubmit={submit} onClose={onClose}>
      <Text size="sm" c="dimmed">
        The panel makes a key pair for the node; add its public key to root's authorized keys on the node and the set-up starts by itself.
      </Text>
      <TextInput label="Host name" name="hostname" required data-autofocus autoComplete="off" {...field("hostname")} />
      <TextInput label="IPv4 address" name="ip_address" required autoComplete="off" {...field("ip_address")} />
      <TextInput label="SSH port" name="ssh_port" inputMode="numeric" {...field("ssh_port")} />
      <TextInput label="Server pool" name="pool" description="Optional" {...field("pool")} />
    </FormDialog>
  );
}
