import { Alert, Anchor, Badge, Box, Button, Checkbox, Group, List, Select, Stack, Table, Text, TextInput, Title } from "@mantine/core";
import { ChevronLeft, ChevronRight, Play, Plus, RotateCw, Search, Square, Trash2 } from "lucide-react";
import { useState } from "react";
import { Link } from "react-router";
import type { LifecycleAction, ListedContainerRow } from "../api/containers";
import { useLatestSearchParams } from "../app/search-params";
import { ConfirmDialog } from "../components/confirm";
import { ScrollTable } from "../components/scroll-table";
import { EmptyState, ErrorState, TableSkeleton } from "../components/states";
import { batchOutcome, iecBytes, type BatchOutcome } from "../forms/containers";
import { percent } from "../forms/fleet";
import { useBatchAction, useContainerPage } from "../query/containers";
import { useAccount } from "../query/session";
import { formatTime } from "../tasks/model";
import { useTaskWindow } from "../tasks/window";

const PAGE_SIZES = ["30", "50", "100", "200"];
const STATUSES = [
  { value: "", label: "Any state" },
  { value: "running", label: "Running" },
  { value: "stopped", label: "Stopped" },
];
// The batch route takes at most 50 names.
const BATCH_MAX = 50;

export function ContainerStatus({ status }: { status: string }) {
  const color = status === "running" ? "green" : status === "stopped" ? "gray" : status === "error" || status === "failed" ? "red" : "blue";
  return (
    <Badge variant="light" color={color} data-testid="container-status">
      {status || "unknown"}
    </Badge>
  );
}

export default function ContainersView() {
  const { role } = useAccount();
  const admin = role === "admin";
  const manager = admin || role === "reseller";
  const [params, setParams] = useLatestSearchParams();
  const limit = PAGE_SIZES.includes(params.get("limit") ?? "") ? Number(params.get("limit")) : 30;
  const p = Number(params.get("page"));
  const page = Number.isSafeInteger(p) && p >= 1 ? p : 1;
  const search = params.get("q") ?? "";
  const status = STATUSES.some((s) => s.value === params.get("status")) ? (params.get("status") ?? "") : "";
  const owner = admin ? (params.get("owner") ?? "") : "";
  const [typed, setTyped] = useState(search);
  const [typedOwner, setTypedOwner] = useState(owner);
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const q = useContainerPage({ limit, offset: (page - 1) * limit, search, status, owner });

  const set = (next: Record<string, string>) => {
    setSelected(new Set());
    setParams((cur) => {
      const n = new URLSearchParams(cur);
      for (const [k, v] of Object.entries(next)) if (v === "" || (k === "page" && v === "1")) n.delete(k); else n.set(k, v);
      return n;
    });
  };
  const rows = q.data ?? [];
  const filtered = search !== "" || status !== "" || owner !== "";
  const allChecked = rows.length > 0 && rows.every((r) => selected.has(r.name));

  return (
    <Stack gap="md">
      <Group justify="space-between" align="flex-end" wrap="wrap">
        <Box>
          <Title order={1} size="h3">
            Containers
          </Title>
          <Text size="sm" c="dimmed">
            System containers and application containers on the nodes, with their current use.
          </Text>
        </Box>
        {manager && (
          <Group gap="xs">
            <Button component={Link} to="/containers/registries" variant="default">
              Registries
            </Button>
            <Button component={Link} to="/containers/new" leftSection={<Plus size={16} aria-hidden />}>
              New container
            </Button>
          </Group>
        )}
      </Group>
      <Group gap="xs" align="flex-end" wrap="wrap">
        <form
          onSubmit={(e) => {
            e.preventDefault();
            set({ q: typed.trim(), owner: typedOwner.trim(), page: "1" });
          }}
        >
          <Group gap="xs" align="flex-end">
            <TextInput
              aria-label="Search containers"
              placeholder="Search name or storage pool"
              leftSection={<Search size={14} aria-hidden />}
              value={typed}
              onChange={(e) => setTyped(e.currentTarget.value)}
              onBlur={() => typed.trim() !== search && set({ q: typed.trim(), page: "1" })}
              w={260}
            />
            {admin && (
              <TextInput
                aria-label="Owner"
                placeholder="Owner's user name"
                value={typedOwner}
                onChange={(e) => setTypedOwner(e.currentTarget.value)}
                onBlur={() => typedOwner.trim() !== owner && set({ owner: typedOwner.trim(), page: "1" })}
                w={180}
              />
            )}
          </Group>
        </form>
        <Select aria-label="State" data={STATUSES} value={status} onChange={(v) => set({ status: v ?? "", page: "1" })} w={150} allowDeselect={false} />
      </Group>

      {admin && selected.size > 0 && <BatchBar names={[...selected]} onDone={() => setSelected(new Set())} />}

      {q.isPending ? (
        <TableSkeleton />
      ) : q.isError ? (
        <ErrorState error={q.error} what="the containers" onRetry={() => void q.refetch()} />
      ) : rows.length === 0 && page === 1 && !filtered ? (
        <EmptyState
          title="No containers yet"
          hint={manager ? "Create a container from an image of a node or of a registry you added." : "Containers given to your account appear here."}
          action={
            manager ? (
              <Button component={Link} to="/containers/new">
                New container
              </Button>
            ) : undefined
          }
        />
      ) : rows.length === 0 ? (
        <Text size="sm" c="dimmed">
          No container matches these filters{page > 1 ? " on this page" : ""}.
        </Text>
      ) : (
        <ScrollTable label="Containers" minWidth={880}>
          <Table striped highlightOnHover verticalSpacing={6} fz="sm" aria-label="Containers">
            <Table.Thead>
              <Table.Tr>
                {admin && (
                  <Table.Th w={36}>
                    <Checkbox
                      aria-label="Select every container on this page"
                      checked={allChecked}
                      indeterminate={selected.size > 0 && !allChecked}
                      onChange={() => setSelected(allChecked ? new Set() : new Set(rows.slice(0, BATCH_MAX).map((r) => r.name)))}
                    />
                  </Table.Th>
                )}
                <Table.Th>Name</Table.Th>
                <Table.Th>State</Table.Th>
                <Table.Th>Node</Table.Th>
                <Table.Th>Address</Table.Th>
                <Table.Th>Image</Table.Th>
                <Table.Th w={90}>CPU</Table.Th>
                <Table.Th w={100}>Memory</Table.Th>
                <Table.Th>Created</Table.Th>
              </Table.Tr>
            </Table.Thead>
            <Table.Tbody>
              {rows.map((c) => (
                <Row
                  key={c.id}
                  c={c}
                  selectable={admin}
                  checked={selected.has(c.name)}
                  onCheck={(on) =>
                    setSelected((cur) => {
                      const n = new Set(cur);
                      if (on && n.size < BATCH_MAX) n.add(c.name);
                      else n.delete(c.name);
                      return n;
                    })
                  }
                />
              ))}
            </Table.Tbody>
          </Table>
        </ScrollTable>
      )}
      {(page > 1 || rows.length === limit) && (
        <Group justify="space-between" wrap="wrap">
          <Select aria-label="Containers per page" data={PAGE_SIZES} value={String(limit)} onChange={(v) => v && set({ limit: v, page: "1" })} w={90} size="xs" allowDeselect={false} />
          <Group gap="xs">
            <Button size="xs" variant="default" leftSection={<ChevronLeft size={14} aria-hidden />} disabled={page <= 1} onClick={() => set({ page: String(page - 1) })}>
              Previous
            </Button>
            <Text size="sm" c="dimmed">
              Page {page}
            </Text>
            <Button size="xs" variant="default" rightSection={<ChevronRight size={14} aria-hidden />} disabled={rows.length < limit} onClick={() => set({ page: String(page + 1) })}>
              Next
            </Button>
          </Group>
        </Group>
      )}
    </Stack>
  );
}

function Row({ c, selectable, checked, onCheck }: { c: ListedContainerRow; selectable: boolean; checked: boolean; onCheck: (on: boolean) => void }) {
  return (
    <Table.Tr data-testid={`container-row-${c.name}`}>
      {selectable && (
        <Table.Td>
          <Checkbox aria-label={`Select ${c.name}`} checked={checked} onChange={(e) => onCheck(e.currentTarget.checked)} />
        </Table.Td>
      )}
      <Table.Td fw={500}>
        <Anchor component={Link} to={`/containers/${encodeURIComponent(c.name)}`} size="sm">
          {c.name}
        </Anchor>
      </Table.Td>
      <Table.Td>
        <ContainerStatus status={c.status} />
      </Table.Td>
      <Table.Td>{c.node_hostname || "—"}</Table.Td>
      <Table.Td ff="monospace">{c.ip_address || "—"}</Table.Td>
      <Table.Td>
        <Text size="sm" truncate="end" maw={220} title={c.image}>
          {c.image || "—"}
        </Text>
      </Table.Td>
      <Table.Td>{percent(c.cpu_usage)}</Table.Td>
      <Table.Td>{iecBytes(c.ram_bytes)}</Table.Td>
      <Table.Td>{formatTime(c.created_at)}</Table.Td>
    </Table.Tr>
  );
}

const ACTIONS: { action: LifecycleAction; label: string; icon: typeof Play }[] = [
  { action: "start", label: "Start", icon: Play },
  { action: "stop", label: "Stop", icon: Square },
  { action: "restart", label: "Restart", icon: RotateCw },
];

// Start, stop, restart or delete the chosen containers at once; each one
// becomes a task of its own, followed in the task window.
function BatchBar({ names, onDone }: { names: string[]; onDone: () => void }) {
  const batch = useBatchAction();
  const { open } = useTaskWindow();
  const [confirmDelete, setConfirmDelete] = useState(false);
  const [outcome, setOutcome] = useState<{ action: LifecycleAction; o: BatchOutcome } | null>(null);
  const run = (action: LifecycleAction) =>
    batch.mutate(
      { names, action },
      {
        onSuccess: (rows) => {
          const o = batchOutcome(rows);
          setConfirmDelete(false);
          setOutcome({ action, o });
          if (o.taskIds.length === 1) open(o.taskIds[0]!);
          if (o.failed.length === 0) onDone();
        },
      },
    );
  return (
    <Stack gap="xs">
      <Group gap="xs" wrap="wrap" role="toolbar" aria-label="Actions on the selected containers">
        <Text size="sm" fw={500}>
          {names.length} selected
        </Text>
        {ACTIONS.map(({ action, label, icon: Icon }) => (
          <Button key={action} size="xs" variant="default" leftSection={<Icon size={14} aria-hidden />} loading={batch.isPending && batch.variables?.action === action} onClick={() => run(action)}>
            {label}
          </Button>
        ))}
        <Button size="xs" color="red" variant="light" leftSection={<Trash2 size={14} aria-hidden />} onClick={() => setConfirmDelete(true)}>
          Delete
        </Button>
      </Group>
      {batch.isError && !confirmDelete && (
        <Alert color="red" variant="light" role="alert">
          {batch.error.message}
        </Alert>
      )}
      {outcome && (
        <Alert
          color={outcome.o.failed.length ? "orange" : "green"}
          variant="light"
          withCloseButton
          closeButtonLabel="Dismiss"
          onClose={() => setOutcome(null)}
          role="status"
          title={`${outcome.action}: ${outcome.o.done.length} queued, ${outcome.o.failed.length} refused`}
          data-testid="batch-outcome"
        >
          {outcome.o.failed.length > 0 && (
            <List size="sm">
              {outcome.o.failed.map((f) => (
                <List.Item key={f.name}>
                  {f.name}: {f.message}
                </List.Item>
              ))}
            </List>
          )}
          {outcome.o.taskIds.length > 1 && (
            <Group gap={4} mt={4}>
              {outcome.o.taskIds.map((id) => (
                <Button key={id} size="compact-xs" variant="subtle" onClick={() => open(id)}>
                  Task {id}
                </Button>
              ))}
            </Group>
          )}
        </Alert>
      )}
      <ConfirmDialog
        opened={confirmDelete}
        title={names.length === 1 ? `Delete ${names[0]}` : `Delete ${names.length} containers`}
        confirmLabel="Delete"
        busy={batch.isPending}
        error={batch.error}
        onClose={() => setConfirmDelete(false)}
        onConfirm={() => run("delete")}
      >
        Delete {names.join(", ")}? Each container and the data inside it are removed from its node.
      </ConfirmDialog>
    </Stack>
  );
}
