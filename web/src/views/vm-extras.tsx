// The VM's views beyond its settings: usage bars of the list, PCI devices,
// the stored password, the bandwidth throttle, reinstallation, the audit log
// and the monthly traffic percentiles.

import { Anchor, Badge, Button, Checkbox, Code, CopyButton, Group, Pagination, PasswordInput, Progress, Select, SimpleGrid, Stack, Table, Text, TextInput, Title, VisuallyHidden } from "@mantine/core";
import { Copy, Eye, EyeOff } from "lucide-react";
import { useState } from "react";
import { ApiError } from "../api/envelope";
import type { VMDetail, VMListRow, VMUsage } from "../api/vm-types";
import { ConfirmDialog, FormError } from "../components/confirm";
import { ScrollTable } from "../components/scroll-table";
import { EmptyState, ErrorState, TableSkeleton } from "../components/states";
import { auditRangeErrors, mbpsText, meterColor, monthText, p95Rows, p95Share, shareText, throttleError, usageBars } from "../forms/vm-extras";
import { vmPasswordError } from "../forms/vms";
import { useTemplates } from "../query/fleet";
import { useVMAuditLog, useVMBandwidthP95, useVMPassword, useVMPciAvailable } from "../query/vms";
import { formatTime } from "../tasks/model";
import { useTaskWindow } from "../tasks/window";
import { RunResult, Section, useRun } from "./vm-run";

// ---- usage bars of the list ----

export function UsageCell({ vm, usage, state }: { vm: VMListRow; usage: VMUsage | undefined; state: "loading" | "error" | "ready" }) {
  if (state === "loading") return <Text size="xs" c="dimmed">reading…</Text>;
  if (state === "error") return <Text size="xs" c="dimmed">not available</Text>;
  if (!usage) return <Text size="xs" c="dimmed">—</Text>;
  return (
    <Stack gap={2} miw={130} data-testid={`vm-usage-${vm.username}`}>
      {usageBars(usage, vm.plan_bandwidth).map((b) => (
        <Group key={b.label} gap={6} wrap="nowrap" title={b.detail}>
          <Text size="xs" w={48}>
            {b.label}
          </Text>
          <Progress
            value={Math.min(100, Math.max(0, b.value))}
            color={meterColor(b.value)}
            size="sm"
            w={44}
            aria-label={`${b.label} of ${vm.username}: ${shareText(b.value)} of the plan${b.detail ? `, ${b.detail}` : ""}`}
          />
          <Text size="xs" c="dimmed" miw={32}>
            {shareText(b.value)}
          </Text>
        </Group>
      ))}
    </Stack>
  );
}

// ---- PCI devices ----

export function PciDevices({ d }: { d: VMDetail }) {
  const name = d.vm.username;
  const q = useVMPciAvailable(name, true);
  const r = useRun(name);
  const [detach, setDetach] = useState<{ id: number; address: string } | null>(null);
  const attached = d.pci_devices;
  const free = (q.data ?? []).filter((p) => !p.allocated_vm);
  const [device, setDevice] = useState<string | null>(null);
  return (
    <Stack gap="md">
      <Text size="sm" c="dimmed">
        Devices of {d.vm.node} passed through to the VM. A change takes effect when the VM next starts.
      </Text>
      {detach === null && <RunResult r={r} />}
      <Stack gap="xs">
        <Title order={2} size="h5">
          Attached devices
        </Title>
        {attached.length === 0 ? (
          <Text size="sm" c="dimmed">
            No device is attached.
          </Text>
        ) : (
          <ScrollTable label="Attached PCI devices" minWidth={520}>
            <Table verticalSpacing={4} fz="sm" aria-label="Attached PCI devices">
              <Table.Thead>
                <Table.Tr>
                  <Table.Th>Address</Table.Th>
                  <Table.Th>Device</Table.Th>
                  <Table.Th>IOMMU group</Table.Th>
                  <Table.Th>
                    <VisuallyHidden>Actions</VisuallyHidden>
                  </Table.Th>
                </Table.Tr>
              </Table.Thead>
              <Table.Tbody>
                {attached.map((p) => (
                  <Table.Tr key={p.id} data-testid={`vm-pci-${p.pci_address}`}>
                    <Table.Td ff="monospace">{p.pci_address}</Table.Td>
                    <Table.Td>{p.description || `${p.vendor_id}:${p.device_id}`}</Table.Td>
                    <Table.Td>{p.iommu_group}</Table.Td>
                    <Table.Td>
                      <Group justify="flex-end">
                        <Button size="compact-xs" variant="light" color="red" onClick={() => setDetach({ id: p.id, address: p.pci_address })}>
                          Detach
                        </Button>
                      </Group>
                    </Table.Td>
                  </Table.Tr>
                ))}
              </Table.Tbody>
            </Table>
          </ScrollTable>
        )}
      </Stack>
      <Stack gap="xs">
        <Title order={2} size="h5">
          Devices of {d.vm.node}
        </Title>
        {q.isPending ? (
          <TableSkeleton rows={2} />
        ) : q.isError ? (
          <ErrorState error={q.error} what="the node's PCI devices" onRetry={() => void q.refetch()} />
        ) : q.data.length === 0 ? (
          <EmptyState title="No PCI devices recorded" hint={`The monitor of ${d.vm.node} has recorded no device that can be passed through.`} />
        ) : (
          <>
            <ScrollTable label="PCI devices of the node" minWidth={560}>
              <Table striped verticalSpacing={4} fz="sm" aria-label="PCI devices of the node">
                <Table.Thead>
                  <Table.Tr>
                    <Table.Th>Address</Table.Th>
                    <Table.Th>Device</Table.Th>
                    <Table.Th>Driver</Table.Th>
                    <Table.Th>IOMMU group</Table.Th>
                    <Table.Th>Held by</Table.Th>
                  </Table.Tr>
                </Table.Thead>
                <Table.Tbody>
                  {q.data.map((p) => (
                    <Table.Tr key={p.id}>
                      <Table.Td ff="monospace">{p.pci_address}</Table.Td>
                      <Table.Td>{p.description || `${p.vendor_id}:${p.device_id}`}</Table.Td>
                      <Table.Td>{p.driver || "—"}</Table.Td>
                      <Table.Td>{p.iommu_group}</Table.Td>
                      <Table.Td>{p.allocated_vm ? <Badge variant="light" color={p.allocated_vm === name ? "green" : "gray"} tt="none">{p.allocated_vm}</Badge> : "free"}</Table.Td>
                    </Table.Tr>
                  ))}
                </Table.Tbody>
              </Table>
            </ScrollTable>
            <form
              onSubmit={(e) => {
                e.preventDefault();
                if (device) r.run("PCI device", "pci-attach", { device_id: device }, () => setDevice(null));
              }}
            >
              <Group gap="xs" align="flex-end" wrap="wrap">
                <Select
                  label="Attach a free device"
                  data={free.map((p) => ({ value: String(p.id), label: `${p.pci_address} ${p.description}`.trim() }))}
                  value={device}
                  onChange={setDevice}
                  placeholder={free.length === 0 ? "Every device is held" : "Choose a device"}
                  disabled={free.length === 0}
                  w={320}
                />
                <Button type="submit" variant="default" disabled={!device} loading={r.busy && detach === null}>
                  Attach
                </Button>
              </Group>
            </form>
          </>
        )}
      </Stack>
      <ConfirmDialog
        opened={detach !== null}
        title={`Detach ${detach?.address ?? ""} from ${name}`}
        confirmLabel="Detach"
        busy={r.busy}
        error={r.error}
        onClose={() => setDetach(null)}
        onConfirm={() => detach && r.run("PCI device", "pci-detach", { allocation_id: String(detach.id) }, () => setDetach(null))}
      >
        Take the device {detach?.address} away from {name}? The VM loses it at its next start.
      </ConfirmDialog>
    </Stack>
  );
}

// ---- stored password and throttle (plan and access) ----

export function StoredPassword({ d }: { d: VMDetail }) {
  const [shown, setShown] = useState(false);
  const q = useVMPassword(d.vm.username, shown);
  if (!d.password_recoverable)
    return (
      <Section title="Stored password">
        <Text size="sm" c="dimmed">
          The panel keeps no readable copy of this VM's password. Set a new one above to get one.
        </Text>
      </Section>
    );
  return (
    <Section title="Stored password">
      <Group gap="xs" wrap="wrap">
        <Button variant="default" leftSection={shown ? <EyeOff size={14} aria-hidden /> : <Eye size={14} aria-hidden />} onClick={() => setShown(!shown)}>
          {shown ? "Hide password" : "Show password"}
        </Button>
        {shown &&
          (q.isPending ? (
            <Text size="sm" c="dimmed" role="status">
              Reading…
            </Text>
          ) : q.isError ? null : (
            <Group gap={4} wrap="nowrap">
              <Code data-testid="vm-password">{q.data}</Code>
              <CopyButton value={q.data}>
                {({ copied, copy }) => (
                  <Button size="compact-xs" variant="subtle" onClick={copy} leftSection={<Copy size={12} aria-hidden />}>
                    {copied ? "Copied" : "Copy"}
                  </Button>
                )}
              </CopyButton>
            </Group>
          ))}
      </Group>
      {shown && q.isError && (q.error instanceof ApiError && q.error.status === 404 ? <Text size="sm" c="dimmed">{q.error.message}</Text> : <FormError error={q.error} />)}
    </Section>
  );
}

export function VMThrottle({ d }: { d: VMDetail }) {
  const vm = d.vm;
  const r = useRun(vm.username);
  const current = vm.bw_throttle_speed_mbps;
  const [value, setValue] = useState(current ? String(current) : "");
  const error = throttleError(value);
  return (
    <Section title="Bandwidth throttle">
      <Text size="sm" c="dimmed" data-testid="vm-throttle-now">
        {current ? `Held to ${current} Mbit/s.` : "Not throttled: the plan's port speed applies."}
      </Text>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          if (!error) r.run("Throttle", "throttle-speed", { value: value.trim() });
        }}
      >
        <Group gap="xs" align="flex-start">
          <TextInput label="Throttle (Mbit/s)" description="Empty lifts the throttle" inputMode="numeric" value={value} onChange={(e) => setValue(e.currentTarget.value)} error={error} w={200} />
          <Button type="submit" variant="default" mt={47}>
            {value.trim() === "" ? "Lift throttle" : "Save throttle"}
          </Button>
        </Group>
      </form>
      <RunResult r={r} />
    </Section>
  );
}

// ---- reinstallation ----

export function Reinstall({ d }: { d: VMDetail }) {
  const vm = d.vm;
  const r = useRun(vm.username);
  const templates = useTemplates();
  const [template, setTemplate] = useState<string | null>(null);
  const [password, setPassword] = useState("");
  const [keep, setKeep] = useState(true);
  const [touched, setTouched] = useState(false);
  const [confirm, setConfirm] = useState(false);
  const pwError = vmPasswordError(password);
  const names = [...new Set((templates.data ?? []).map((t) => t.name))].sort();
  return (
    <Stack gap="md" maw={640}>
      <Text size="sm" c="dimmed">
        Replace the system disk of {vm.username} with a fresh copy of a template. The VM stops while this runs and starts again with the new system.
      </Text>
      {templates.isError ? (
        <ErrorState error={templates.error} what="the templates" onRetry={() => void templates.refetch()} />
      ) : (
        <form
          aria-label="Reinstall"
          onSubmit={(e) => {
            e.preventDefault();
            setTouched(true);
            if (template && !pwError) setConfirm(true);
          }}
        >
          <Stack gap="xs">
            <Select
              label="Template"
              data={names}
              value={template}
              onChange={setTemplate}
              placeholder={templates.isPending ? "Loading templates…" : names.length === 0 ? "No template yet" : "Choose a template"}
              error={touched && !template ? "Choose a template" : undefined}
              searchable
            />
            <PasswordInput label="New root password" autoComplete="new-password" value={password} onChange={(e) => setPassword(e.currentTarget.value)} error={touched && pwError} />
            <Checkbox label="Keep the old system disk as a data disk" description="Otherwise it is removed with everything on it." checked={keep} onChange={(e) => setKeep(e.currentTarget.checked)} />
            <Group>
              <Button type="submit" color="red" variant="light">
                Reinstall
              </Button>
            </Group>
          </Stack>
        </form>
      )}
      {!confirm && <RunResult r={r} />}
      <ConfirmDialog
        opened={confirm}
        title={`Reinstall ${vm.username}`}
        confirmLabel="Reinstall"
        busy={r.busy}
        error={r.error}
        onClose={() => setConfirm(false)}
        onConfirm={() =>
          template &&
          r.run("Reinstall", "vm-install", { template, password, keep_old_disk: keep ? "1" : "0" }, () => {
            setConfirm(false);
            setPassword("");
            setTouched(false);
          })
        }
      >
        Reinstall {vm.username} from {template}? {keep ? "The old system disk stays as a data disk." : "The old system disk is removed with everything on it."}
      </ConfirmDialog>
    </Stack>
  );
}

// ---- audit log ----

const AUDIT_PAGE = 20;

export function AuditLog({ name }: { name: string }) {
  const [filter, setFilter] = useState({ start: "", end: "", action: "" });
  const [typed, setTyped] = useState(filter);
  const [offset, setOffset] = useState(0);
  const errors = auditRangeErrors(typed.start, typed.end);
  const q = useVMAuditLog(name, { limit: AUDIT_PAGE, offset, ...filter });
  const { open } = useTaskWindow();
  const pages = Math.max(1, Math.ceil((q.data?.total ?? 0) / AUDIT_PAGE));
  const filtered = filter.start !== "" || filter.end !== "" || filter.action !== "";
  return (
    <Stack gap="md">
      <form
        aria-label="Audit log filters"
        onSubmit={(e) => {
          e.preventDefault();
          if (Object.keys(errors).length > 0) return;
          setFilter({ start: typed.start, end: typed.end, action: typed.action.trim() });
          setOffset(0);
        }}
      >
        <Group gap="xs" align="flex-start" wrap="wrap">
          <TextInput label="From" type="date" value={typed.start} onChange={(e) => setTyped({ ...typed, start: e.currentTarget.value })} error={errors.start} w={170} />
          <TextInput label="To" type="date" value={typed.end} onChange={(e) => setTyped({ ...typed, end: e.currentTarget.value })} error={errors.end} w={170} />
          <TextInput label="Action contains" value={typed.action} onChange={(e) => setTyped({ ...typed, action: e.currentTarget.value })} w={200} />
          <Button type="submit" variant="default" mt={25}>
            Filter
          </Button>
          {filtered && (
            <Button
              variant="subtle"
              mt={25}
              onClick={() => {
                const none = { start: "", end: "", action: "" };
                setTyped(none);
                setFilter(none);
                setOffset(0);
              }}
            >
              Clear
            </Button>
          )}
        </Group>
      </form>
      {q.isPending ? (
        <TableSkeleton rows={4} />
      ) : q.isError ? (
        <ErrorState error={q.error} what="the audit log" onRetry={() => void q.refetch()} />
      ) : q.data.rows.length === 0 ? (
        <EmptyState title={filtered ? "No entry matches" : "No entries yet"} hint={filtered ? "Widen the dates or clear the action filter." : "Every change made to the VM is written here."} />
      ) : (
        <>
          <ScrollTable label="Audit log of the VM" minWidth={560}>
            <Table striped verticalSpacing={4} fz="sm" aria-label="Audit log">
              <Table.Thead>
                <Table.Tr>
                  <Table.Th>Time</Table.Th>
                  <Table.Th>Action</Table.Th>
                  <Table.Th>By</Table.Th>
                  <Table.Th>Task</Table.Th>
                </Table.Tr>
              </Table.Thead>
              <Table.Tbody>
                {q.data.rows.map((row) => (
                  <Table.Tr key={row.id} data-testid="vm-audit-row">
                    <Table.Td>{row.time && !row.time.startsWith("0001-") ? formatTime(Math.floor(Date.parse(row.time) / 1000)) : "—"}</Table.Td>
                    <Table.Td>{row.action || row.desc}</Table.Td>
                    <Table.Td>{row.username || "—"}</Table.Td>
                    <Table.Td>
                      {row.task_id ? (
                        <Anchor component="button" type="button" size="sm" onClick={() => open(row.task_id!)}>
                          Task {row.task_id}
                        </Anchor>
                      ) : (
                        "—"
                      )}
                    </Table.Td>
                  </Table.Tr>
                ))}
              </Table.Tbody>
            </Table>
          </ScrollTable>
          <Group justify="space-between" wrap="wrap">
            <Text size="sm" c="dimmed" data-testid="vm-audit-total">
              {q.data.total} entr{q.data.total === 1 ? "y" : "ies"}
            </Text>
            <Pagination total={pages} value={offset / AUDIT_PAGE + 1} onChange={(p) => setOffset((p - 1) * AUDIT_PAGE)} size="sm" getControlProps={(c) => ({ "aria-label": `${c} page` })} />
          </Group>
        </>
      )}
    </Stack>
  );
}

// ---- traffic percentiles ----

export function BandwidthP95({ name }: { name: string }) {
  const [limit, setLimit] = useState("12");
  const q = useVMBandwidthP95(name, Number(limit));
  const rows = q.data ? p95Rows(q.data) : [];
  return (
    <Stack gap="xs">
      <Group justify="space-between" align="flex-end" wrap="wrap">
        <Title order={2} size="h5">
          95th-percentile traffic by month
        </Title>
        <Select
          label="Months"
          data={[
            { value: "12", label: "12 months" },
            { value: "24", label: "24 months" },
            { value: "60", label: "5 years" },
          ]}
          value={limit}
          onChange={(v) => v && setLimit(v)}
          allowDeselect={false}
          w={130}
          size="xs"
        />
      </Group>
      {q.isPending ? (
        <TableSkeleton rows={3} />
      ) : q.isError ? (
        <ErrorState error={q.error} what="the traffic percentiles" onRetry={() => void q.refetch()} />
      ) : rows.length === 0 ? (
        <EmptyState title="No traffic measured yet" hint="The figures appear once the VM has moved traffic; the current month is worked out from its five-minute samples." />
      ) : (
        <ScrollTable label="Traffic percentiles" minWidth={560}>
          <Table verticalSpacing={4} fz="sm" aria-label="95th-percentile traffic">
            <Table.Thead>
              <Table.Tr>
                <Table.Th>Month</Table.Th>
                <Table.Th>Total</Table.Th>
                <Table.Th>In</Table.Th>
                <Table.Th>Out</Table.Th>
                <Table.Th>Samples</Table.Th>
              </Table.Tr>
            </Table.Thead>
            <Table.Tbody>
              {rows.map((r) => (
                <Table.Tr key={r.month} data-testid={`vm-p95-${r.month}`}>
                  <Table.Td>
                    {monthText(r.month)}
                    {r.now && (
                      <Badge ml={6} size="xs" variant="light">
                        so far
                      </Badge>
                    )}
                  </Table.Td>
                  <Table.Td>
                    <Group gap={6} wrap="nowrap">
                      <Progress value={p95Share(r.p95_total_mbps, rows)} size="sm" w={80} aria-label={`Total in ${monthText(r.month)}: ${mbpsText(r.p95_total_mbps)}`} />
                      <Text size="xs">{mbpsText(r.p95_total_mbps)}</Text>
                    </Group>
                  </Table.Td>
                  <Table.Td>{mbpsText(r.p95_rx_mbps)}</Table.Td>
                  <Table.Td>{mbpsText(r.p95_tx_mbps)}</Table.Td>
                  <Table.Td>{r.sample_count}</Table.Td>
                </Table.Tr>
              ))}
            </Table.Tbody>
          </Table>
        </ScrollTable>
      )}
    </Stack>
  );
}

// The activity tab: what was done to the VM and what it moved.
export function Activity({ name }: { name: string }) {
  return (
    <SimpleGrid cols={1} spacing="xl">
      <AuditLog name={name} />
      <BandwidthP95 name={name} />
    </SimpleGrid>
  );
}
