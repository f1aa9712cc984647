import { Alert, Anchor, Badge, Box, Button, Checkbox, Group, Pagination, Select, Stack, Table, Text, TextInput, Title } from "@mantine/core";
import { Play, Plus, RotateCcw, Search, Square, Trash2 } from "lucide-react";
import { useState, type ReactNode } from "react";
import { Link } from "react-router";
import type { VM, VMAction, VMBatchResult, VMListRow } from "../api/vm-types";
import { useLatestSearchParams } from "../app/search-params";
import { ConfirmDialog } from "../components/confirm";
import { FilterText } from "../components/filter-text";
import { ScrollTable } from "../components/scroll-table";
import { SortTh, type Sort } from "../components/sortable";
import { EmptyState, ErrorState, TableSkeleton } from "../components/states";
import { useLiveEvent } from "../events/live";
import { mibText } from "../forms/fleet";
import { batchSummary, ipList, STATE_COLOR, vmAbilities, vmListQuery, vmState, VM_PAGE_SIZES } from "../forms/vms";
import { useQueryClient } from "@tanstack/react-query";
import { keys } from "../query/keys";
import { useAccount } from "../query/session";
import { useVMBatch, useVMPage, useVMUsage } from "../query/vms";
import { useTaskWindow } from "../tasks/window";
import { UsageCell } from "./vm-extras";

type SortKey = "username" | "hostname" | "status" | "node" | "owner" | "created_at";

const BATCH: { action: VMAction; label: string; poweroff?: boolean; danger?: boolean }[] = [
  { action: "start", label: "Start" },
  { action: "stop", label: "Stop" },
  { action: "stop", label: "Power off", poweroff: true },
  { action: "reboot", label: "Reboot" },
  { action: "suspend", label: "Suspend" },
  { action: "unsuspend", label: "Unsuspend" },
  { action: "delete", label: "Delete", danger: true },
];

export default function VMsView() {
  const { role } = useAccount();
  const can = vmAbilities(role);
  const [params, setParams] = useLatestSearchParams();
  const q = vmListQuery(params, can.adminOnly);
  const page = q.offset / q.limit + 1;
  const [typed, setTyped] = useState(q.search);
  const [selected, setSelected] = useState<string[]>([]);
  const list = useVMPage(q);
  const qc = useQueryClient();
  // A VM that starts or stops anywhere changes its row.
  useLiveEvent("vm_update", () => void qc.invalidateQueries({ queryKey: keys.vms }));

  const set = (next: Record<string, string>) =>
    setParams((cur) => {
      const n = new URLSearchParams(cur);
      for (const [k, v] of Object.entries(next)) if (v === "") n.delete(k); else n.set(k, v);
      return n;
    });
  const total = list.data?.total ?? 0;
  const pages = Math.max(1, Math.ceil(total / q.limit));
  const filtered = q.search !== "" || q.status !== "" || q.node !== "" || q.owner !== "";
  const sort: Sort<SortKey> = { key: (q.sort_by || "created_at") as SortKey, dir: q.sort_dir === "asc" ? "asc" : "desc" };
  const rows = list.data?.rows ?? [];
  const usage = useVMUsage(rows.map((r) => r.username));
  const usageState = usage.isError ? "error" : usage.data ? "ready" : "loading";
  const allOnPage = rows.length > 0 && rows.every((r) => selected.includes(r.username));

  return (
    <Stack gap="md">
      <Group justify="space-between" align="flex-end" wrap="wrap">
        <Box>
          <Title order={1} size="h3">
            VMs
          </Title>
          <Text size="sm" c="dimmed">
            {can.manage ? "The virtual machines you manage." : "Your virtual machine."} States change here as they happen.
          </Text>
        </Box>
        {can.create && (
          <Button component={Link} to="/vms/new" leftSection={<Plus size={16} aria-hidden />}>
            New VM
          </Button>
        )}
      </Group>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          set({ q: typed.trim(), page: "1" });
        }}
      >
        <Group gap="xs" align="flex-end" wrap="wrap">
          <TextInput
            aria-label="Search VMs"
            placeholder="Name, host name or address"
            leftSection={<Search size={14} aria-hidden />}
            value={typed}
            onChange={(e) => setTyped(e.currentTarget.value)}
            onBlur={() => typed.trim() !== q.search && set({ q: typed.trim(), page: "1" })}
            // The form holds several fields and no button, so Enter would
            // not submit it by itself.
            onKeyDown={(e) => {
              if (e.key === "Enter") {
                e.preventDefault();
                set({ q: typed.trim(), page: "1" });
              }
            }}
            w={260}
          />
          <Select
            aria-label="State"
            data={[
              { value: "", label: "Any state" },
              { value: "running", label: "Running" },
              { value: "stopped", label: "Stopped" },
              { value: "other", label: "Other" },
            ]}
            value={q.status}
            onChange={(v) => set({ status: v ?? "", page: "1" })}
            allowDeselect={false}
            w={140}
          />
          {can.adminOnly && (
            <>
              <FilterText label="Node" value={q.node} onCommit={(v) => set({ node: v, page: "1" })} />
              <FilterText label="Owner" value={q.owner} onCommit={(v) => set({ owner: v, page: "1" })} />
            </>
          )}
        </Group>
      </form>
      {can.batch && selected.length > 0 && <BatchBar names={selected} onDone={() => setSelected([])} />}

      {list.isPending ? (
        <TableSkeleton />
      ) : list.isError ? (
        <ErrorState error={list.error} what="the VMs" onRetry={() => void list.refetch()} />
      ) : total === 0 && !filtered ? (
        <EmptyState
          title="No VMs yet"
          hint={can.create ? "Create a VM from a plan on one of your nodes." : "No VM is assigned to your account."}
          action={can.create ? <Button component={Link} to="/vms/new">New VM</Button> : undefined}
        />
      ) : rows.length === 0 ? (
        <Text size="sm" c="dimmed">
          No VM matches these filters.
        </Text>
      ) : (
        <>
          <ScrollTable label="VM table" minWidth={980}>
            <Table striped highlightOnHover verticalSpacing={6} fz="sm" aria-label="VMs">
              <Table.Thead>
                <Table.Tr>
                  {can.batch && (
                    <Table.Th w={36}>
                      <Checkbox
                        aria-label="Select every VM on this page"
                        checked={allOnPage}
                        indeterminate={!allOnPage && rows.some((r) => selected.includes(r.username))}
                        onChange={() => setSelected(allOnPage ? [] : rows.map((r) => r.username))}
                      />
                    </Table.Th>
                  )}
                  <SortTh k="username" sort={sort} onSort={(s) => set({ sort: s.key, dir: s.dir })}>
                    Name
                  </SortTh>
                  <SortTh k="hostname" sort={sort} onSort={(s) => set({ sort: s.key, dir: s.dir })}>
                    Host name
                  </SortTh>
                  <SortTh k="status" sort={sort} onSort={(s) => set({ sort: s.key, dir: s.dir })}>
                    State
                  </SortTh>
                  <Table.Th>Address</Table.Th>
                  {can.adminOnly && (
                    <SortTh k="node" sort={sort} onSort={(s) => set({ sort: s.key, dir: s.dir })}>
                      Node
                    </SortTh>
                  )}
                  {can.manage && (
                    <SortTh k="owner" sort={sort} onSort={(s) => set({ sort: s.key, dir: s.dir })}>
                      Owner
                    </SortTh>
                  )}
                  <Table.Th>Plan</Table.Th>
                  <Table.Th>Usage</Table.Th>
                </Table.Tr>
              </Table.Thead>
              <Table.Tbody>
                {rows.map((vm) => (
                  <VMRow
                    key={vm.id}
                    vm={vm}
                    admin={can.adminOnly}
                    manage={can.manage}
                    selectable={can.batch}
                    usage={<UsageCell vm={vm} usage={usage.data?.find((u) => u.username === vm.username)} state={usageState} />}
                    selected={selected.includes(vm.username)}
                    onSelect={(on) => setSelected((cur) => (on ? [...cur, vm.username] : cur.filter((n) => n !== vm.username)))}
                  />
                ))}
              </Table.Tbody>
            </Table>
          </ScrollTable>
          <Group justify="space-between" wrap="wrap">
            <Select
              aria-label="VMs per page"
              data={VM_PAGE_SIZES}
              value={String(q.limit)}
              onChange={(v) => v && set({ limit: v, page: "1" })}
              w={90}
              size="xs"
              allowDeselect={false}
            />
            <Text size="sm" c="dimmed" data-testid="vm-total">
              {total} VM{total === 1 ? "" : "s"}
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
    </Stack>
  );
}

export function VMStateBadge({ vm }: { vm: Pick<VM, "status" | "login_status"> }) {
  const state = vmState(vm);
  return (
    <Badge color={STATE_COLOR[state]} variant="light" data-testid="vm-state">
      {state === "suspended" ? "suspended" : vm.status || "unknown"}
    </Badge>
  );
}

function VMRow({
  vm,
  admin,
  manage,
  selectable,
  selected,
  onSelect,
  usage,
}: {
  vm: VMListRow;
  usage: ReactNode;
  admin: boolean;
  manage: boolean;
  selectable: boolean;
  selected: boolean;
  onSelect: (on: boolean) => void;
}) {
  return (
    <Table.Tr data-testid={`vm-row-${vm.username}`}>
      {selectable && (
        <Table.Td>
          <Checkbox aria-label={`Select ${vm.username}`} checked={selected} onChange={(e) => onSelect(e.currentTarget.checked)} />
        </Table.Td>
      )}
      <Table.Td fw={500}>
        <Anchor component={Link} to={`/vms/${encodeURIComponent(vm.username)}`} size="sm">
          {vm.username}
        </Anchor>
      </Table.Td>
      <Table.Td>{vm.hostname || "—"}</Table.Td>
      <Table.Td>
        <VMStateBadge vm={vm} />
      </Table.Td>
      <Table.Td ff="monospace">{ipList(vm.ipaddresses)[0] ?? "—"}</Table.Td>
      {admin && <Table.Td>{vm.node}</Table.Td>}
      {manage && <Table.Td>{vm.owner}</Table.Td>}
      <Table.Td>
        {vm.plan || "—"}
        <Text size="xs" c="dimmed">
          {vm.plan_cpu_num || "?"} vCPU · {mibText(vm.plan_memory)} · {vm.plan_disk_quota || "?"} GiB
        </Text>
      </Table.Td>
      <Table.Td>{usage}</Table.Td>
    </Table.Tr>
  );
}

function BatchBar({ names, onDone }: { names: string[]; onDone: () => void }) {
  const batch = useVMBatch();
  const { open } = useTaskWindow();
  const [confirm, setConfirm] = useState(false);
  const [results, setResults] = useState<{ label: string; rows: VMBatchResult[] } | null>(null);
  const run = (b: (typeof BATCH)[number]) =>
    batch.mutate(
      { names, action: b.action, poweroff: b.poweroff ?? false },
      {
        onSuccess: (rows) => {
          setConfirm(false);
          setResults({ label: b.label, rows });
          const s = batchSummary(rows);
          // One task is followed at once; several are listed to open.
          if (s.taskIds.length === 1) open(s.taskIds[0]!);
          if (s.failed.length === 0) onDone();
        },
      },
    );
  const summary = results ? batchSummary(results.rows) : null;
  const icon = (a: VMAction) =>
    a === "start" ? <Play size={14} aria-hidden /> : a === "stop" ? <Square size={14} aria-hidden /> : a === "reboot" ? <RotateCcw size={14} aria-hidden /> : a === "delete" ? <Trash2 size={14} aria-hidden /> : undefined;
  return (
    <Stack gap="xs">
      <Group gap="xs" wrap="wrap" role="toolbar" aria-label="Actions on the selected VMs" data-testid="vm-batch">
        <Text size="sm" fw={500}>
          {names.length} selected:
        </Text>
        {BATCH.map((b) => (
          <Button
            key={b.label}
            size="xs"
            variant={b.danger ? "light" : "default"}
            color={b.danger ? "red" : undefined}
            leftSection={icon(b.action)}
            loading={batch.isPending && batch.variables?.action === b.action && (batch.variables.poweroff ?? false) === (b.poweroff ?? false)}
            onClick={() => (b.danger ? setConfirm(true) : run(b))}
          >
            {b.label}
          </Button>
        ))}
      </Group>
      {batch.isError && !confirm && (
        <Alert color="red" variant="light" role="alert">
          {batch.error.message}
        </Alert>
      )}
      {summary && results && (
        <Alert
          color={summary.failed.length ? "orange" : "green"}
          variant="light"
          role="status"
          title={`${results.label}: ${summary.done} of ${results.rows.length} done`}
          withCloseButton
          closeButtonLabel="Dismiss"
          onClose={() => setResults(null)}
          data-testid="vm-batch-result"
        >
          <Stack gap={4}>
            {summary.failed.map((f) => (
              <Text key={f.username} size="sm">
                {f.username}: {f.message ?? f.code}
              </Text>
            ))}
            {summary.taskIds.length > 1 && (
              <Group gap={4} wrap="wrap">
                {summary.taskIds.map((id) => (
                  <Button key={id} size="compact-xs" variant="subtle" onClick={() => open(id)}>
                    Task {id}
                  </Button>
                ))}
              </Group>
            )}
          </Stack>
        </Alert>
      )}
      <ConfirmDialog
        opened={confirm}
        title={`Delete ${names.length === 1 ? names[0] : `${names.length} VMs`}`}
        confirmLabel="Delete"
        busy={batch.isPending}
        error={batch.error}
        onClose={() => setConfirm(false)}
        onConfirm={() => run(BATCH.find((b) => b.action === "delete")!)}
      >
        Delete {names.join(", ")}? Their disks are removed from the node; backups stay.
      </ConfirmDialog>
    </Stack>
  );
}
