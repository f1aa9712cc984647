import { Anchor, Badge, Button, Group, MultiSelect, Paper, SegmentedControl, Select, SimpleGrid, Stack, Table, Tabs, Text, Textarea, TextInput, Title } from "@mantine/core";
import { ArrowLeft, Monitor, Play, Power, RotateCcw, Square, Terminal, Trash2, Zap } from "lucide-react";
import { useState, type ReactNode } from "react";
import { Link, useNavigate, useParams, useSearchParams } from "react-router";
import type { GraphType, TimeRange } from "../api/types";
import type { VMAction, VMDetail, VMLiveStats } from "../api/vm-types";
import { TIME_RANGES } from "../charts/model";
import { ConfirmDialog, FormError } from "../components/confirm";
import { FormDialog } from "../components/form-dialog";
import { ScrollTable } from "../components/scroll-table";
import { EmptyState, ErrorState, TableSkeleton } from "../components/states";
import { useLiveEvent } from "../events/live";
import { useVMStatsStream } from "../events/vmStats";
import { bytesText, mibText } from "../forms/fleet";
import { bootOrderError, diskResizeError, ipList, isoNames, parseTags, portForwardErrors, powerActions, rateText, vmAbilities, vmHostnameError, vmPasswordError, vmState } from "../forms/vms";
import { useQueryClient } from "@tanstack/react-query";
import { usePlans } from "../query/accounts";
import { keys } from "../query/keys";
import { useAccount } from "../query/session";
import { useISOs, useSaveVMNotes, useSaveVMTags, useVM, useVMBackups, useVMGraph, useVMIPv4Available, useVMIPv6Available, useVMNotes, useVMTags } from "../query/vms";
import { formatTime } from "../tasks/model";
import { useTaskWindow } from "../tasks/window";
import { GraphCard, USAGE } from "./dashboard-graphs";
import { Activity, PciDevices, Reinstall, StoredPassword, VMThrottle } from "./vm-extras";
import { RunResult, Section, useRun } from "./vm-run";
import { Meter } from "./nodes";
import { VMStateBadge } from "./vms";

const TABS = ["overview", "graphs", "disks", "network", "plan", "boot", "notes", "backups", "devices", "reinstall", "activity"] as const;
type Tab = (typeof TABS)[number];

export default function VMView() {
  const name = useParams()["name"] ?? "";
  const [params, setParams] = useSearchParams();
  const can = vmAbilities(useAccount().role);
  const asked = params.get("tab") ?? "";
  // The devices tab is a manager's; anyone else lands on the overview.
  const tab: Tab = (TABS as readonly string[]).includes(asked) && (asked !== "devices" || can.manage) ? (asked as Tab) : "overview";
  const q = useVM(name);
  const qc = useQueryClient();
  useLiveEvent("vm_update", (m) => {
    const d = m.data as { username?: unknown } | null;
    if (d && d.username === name) void qc.invalidateQueries({ queryKey: keys.vm(name) });
  });

  return (
    <Stack gap="md">
      <Anchor component={Link} to="/vms" size="sm">
        <Group gap={4}>
          <ArrowLeft size={14} aria-hidden /> VMs
        </Group>
      </Anchor>
      {q.isPending ? (
        <TableSkeleton rows={5} />
      ) : q.isError ? (
        <ErrorState error={q.error} what={`the VM ${name}`} onRetry={() => void q.refetch()} />
      ) : (
        <>
          <Header d={q.data} />
          <Tabs
            value={tab}
            onChange={(v) =>
              v &&
              setParams(
                (cur) => {
                  const n = new URLSearchParams(cur);
                  n.set("tab", v);
                  return n;
                },
                { replace: true },
              )
            }
            keepMounted={false}
          >
            <Tabs.List>
              <Tabs.Tab value="overview">Overview</Tabs.Tab>
              <Tabs.Tab value="graphs">Graphs</Tabs.Tab>
              <Tabs.Tab value="disks">Disks</Tabs.Tab>
              <Tabs.Tab value="network">Network</Tabs.Tab>
              <Tabs.Tab value="plan">Plan and access</Tabs.Tab>
              <Tabs.Tab value="boot">Boot and ISO</Tabs.Tab>
              <Tabs.Tab value="notes">Notes and tags</Tabs.Tab>
              <Tabs.Tab value="backups">Backups</Tabs.Tab>
              {can.manage && <Tabs.Tab value="devices">PCI devices</Tabs.Tab>}
              <Tabs.Tab value="reinstall">Reinstall</Tabs.Tab>
              <Tabs.Tab value="activity">Activity</Tabs.Tab>
            </Tabs.List>
            <Tabs.Panel value="overview" pt="md">
              <Overview d={q.data} />
            </Tabs.Panel>
            <Tabs.Panel value="graphs" pt="md">
              <Graphs name={name} />
            </Tabs.Panel>
            <Tabs.Panel value="disks" pt="md">
              <Disks d={q.data} />
            </Tabs.Panel>
            <Tabs.Panel value="network" pt="md">
              <Network d={q.data} />
            </Tabs.Panel>
            <Tabs.Panel value="plan" pt="md">
              <PlanAndAccess d={q.data} />
            </Tabs.Panel>
            <Tabs.Panel value="boot" pt="md">
              <Boot d={q.data} />
            </Tabs.Panel>
            <Tabs.Panel value="notes" pt="md">
              <NotesAndTags name={name} />
            </Tabs.Panel>
            <Tabs.Panel value="backups" pt="md">
              <Backups d={q.data} />
            </Tabs.Panel>
            {can.manage && (
              <Tabs.Panel value="devices" pt="md">
                <PciDevices d={q.data} />
              </Tabs.Panel>
            )}
            <Tabs.Panel value="reinstall" pt="md">
              <Reinstall d={q.data} />
            </Tabs.Panel>
            <Tabs.Panel value="activity" pt="md">
              <Activity name={name} />
            </Tabs.Panel>
          </Tabs>
        </>
      )}
    </Stack>
  );
}

function Header({ d }: { d: VMDetail }) {
  const vm = d.vm;
  const r = useRun(vm.username);
  const navigate = useNavigate();
  const [confirm, setConfirm] = useState<null | "delete" | "poweroff" | "reset">(null);
  const state = vmState(vm);
  const offered = powerActions(state, vm.status);
  const power: Record<string, { label: string; icon: ReactNode; go: () => void }> = {
    start: { label: "Start", icon: <Play size={14} aria-hidden />, go: () => r.run("Start", "start") },
    stop: { label: "Shut down", icon: <Square size={14} aria-hidden />, go: () => r.run("Shut down", "stop") },
    poweroff: { label: "Power off", icon: <Power size={14} aria-hidden />, go: () => setConfirm("poweroff") },
    reboot: { label: "Reboot", icon: <RotateCcw size={14} aria-hidden />, go: () => r.run("Reboot", "reboot") },
    reset: { label: "Reset", icon: <Zap size={14} aria-hidden />, go: () => setConfirm("reset") },
  };
  const base = `/vms/${encodeURIComponent(vm.username)}`;
  return (
    <Stack gap="sm">
      <Group justify="space-between" align="flex-end" wrap="wrap">
        <div>
          <Group gap="xs">
            <Title order={1} size="h3">
              {vm.username}
            </Title>
            <VMStateBadge vm={vm} />
          </Group>
          <Text size="sm" c="dimmed">
            {[vm.hostname, ipList(vm.ip_addresses)[0], vm.node].filter(Boolean).join(" · ")}
          </Text>
          {state === "suspended" && (
            <Text size="sm" c="orange.9">
              Suspended{vm.suspended_reason ? `: ${vm.suspended_reason}` : ""}
            </Text>
          )}
        </div>
        <Group gap="xs" wrap="wrap">
          <Button component={Link} to={`${base}/terminal`} variant="default" leftSection={<Terminal size={14} aria-hidden />}>
            Terminal
          </Button>
          <Button component={Link} to={`${base}/vnc`} variant="default" leftSection={<Monitor size={14} aria-hidden />}>
            VNC console
          </Button>
        </Group>
      </Group>
      <Group gap="xs" wrap="wrap" role="toolbar" aria-label="Power">
        {offered.map((a) => (
          <Button key={a} variant="default" leftSection={power[a]!.icon} onClick={power[a]!.go}>
            {power[a]!.label}
          </Button>
        ))}
        <Button color="red" variant="light" leftSection={<Trash2 size={14} aria-hidden />} onClick={() => setConfirm("delete")}>
          Delete VM
        </Button>
      </Group>
      {confirm === null && <RunResult r={r} />}
      <ConfirmDialog
        opened={confirm === "poweroff"}
        title={`Power off ${vm.username}`}
        confirmLabel="Power off"
        busy={r.busy}
        error={r.error}
        onClose={() => setConfirm(null)}
        onConfirm={() => r.run("Power off", "stop", { poweroff: "yes" }, () => setConfirm(null))}
      >
        Cut the power of {vm.username} without letting its system shut down? Unsaved data in the VM is lost.
      </ConfirmDialog>
      <ConfirmDialog
        opened={confirm === "reset"}
        title={`Reset ${vm.username}`}
        confirmLabel="Reset"
        busy={r.busy}
        error={r.error}
        onClose={() => setConfirm(null)}
        onConfirm={() => r.run("Reset", "reset", {}, () => setConfirm(null))}
      >
        Restart {vm.username} at once, as the reset button of a machine would?
      </ConfirmDialog>
      <ConfirmDialog
        opened={confirm === "delete"}
        title={`Delete ${vm.username}`}
        confirmLabel="Delete"
        busy={r.busy}
        error={r.error}
        onClose={() => setConfirm(null)}
        onConfirm={() =>
          r.run("Delete", "delete", {}, () => {
            setConfirm(null);
            navigate(`/vms${window.location.search.includes("task=") ? window.location.search : ""}`);
          })
        }
      >
        Delete {vm.username} and its disks from {vm.node}? Its backups stay.
      </ConfirmDialog>
    </Stack>
  );
}

function Overview({ d }: { d: VMDetail }) {
  const vm = d.vm;
  const live = useVMStatsStream(vm.username);
  const s: VMLiveStats = live.latest ?? {
    ts: 0,
    cpu: d.stats.cpu_usage,
    ram: d.stats.ram_usage,
    ramBuffer: d.stats.ram_buffer,
    bwRX: d.stats.net_rx,
    bwTX: d.stats.net_tx,
    ppsRX: d.stats.pps_rx,
    ppsTX: d.stats.pps_tx,
    diskR: d.stats.disk_rx,
    diskW: d.stats.disk_w,
    iopsR: d.stats.iops_r,
    iopsW: d.stats.iops_w,
  };
  const facts: [string, string][] = [
    ["Plan", vm.plan || "—"],
    ["vCPUs", vm.plan_cpu_num || "—"],
    ["Memory", mibText(vm.plan_memory)],
    ["Disk quota", vm.plan_disk_quota ? `${vm.plan_disk_quota} GiB` : "—"],
    ["IPv4", ipList(vm.ip_addresses).join(", ") || "—"],
    ["IPv6", d.ipv6.map((b) => `${b.address}/${b.cidr}`).join(", ") || "—"],
    ["MAC address", vm.mac_address || "—"],
    ["Node", `${vm.node}${d.node.cpu_model ? ` (${d.node.cpu_model})` : ""}`],
    ["Owner", vm.owner || "—"],
    ["Template", vm.template || "—"],
    ["Created", vm.created_at ? formatTime(vm.created_at) : "—"],
    ["Bandwidth this month", `${bytesText(d.bandwidth.used)} of ${d.bandwidth.limit}`],
  ];
  return (
    <Stack gap="md">
      <Paper withBorder p="md">
        <Group justify="space-between" mb="xs">
          <Text fw={600}>Live statistics</Text>
          <Text size="xs" c="dimmed" data-testid="vm-stats-state">
            {live.latest ? "live" : live.state === "open" ? "waiting for the VM's next figures" : "reconnecting"}
          </Text>
        </Group>
        <SimpleGrid cols={{ base: 1, sm: 2 }} spacing="xs" data-testid="vm-stats">
          <Group justify="space-between" wrap="nowrap">
            <Text size="sm">CPU</Text>
            <Meter label="CPU" value={s.cpu} />
          </Group>
          <Group justify="space-between" wrap="nowrap">
            <Text size="sm">Memory</Text>
            <Meter label="Memory" value={s.ram} />
          </Group>
          <Figure label="Network in" value={rateText(s.bwRX)} />
          <Figure label="Network out" value={rateText(s.bwTX)} />
          <Figure label="Disk reads" value={`${rateText(s.diskR)} · ${Math.round(s.iopsR)} ops/s`} />
          <Figure label="Disk writes" value={`${rateText(s.diskW)} · ${Math.round(s.iopsW)} ops/s`} />
        </SimpleGrid>
      </Paper>
      <Table verticalSpacing={4} fz="sm" aria-label="VM facts">
        <Table.Tbody>
          {facts.map(([k, v]) => (
            <Table.Tr key={k}>
              <Table.Th w={200}>{k}</Table.Th>
              <Table.Td>{v}</Table.Td>
            </Table.Tr>
          ))}
        </Table.Tbody>
      </Table>
      <RecentTasks d={d} />
    </Stack>
  );
}

function Figure({ label, value }: { label: string; value: string }) {
  return (
    <Group justify="space-between" wrap="nowrap">
      <Text size="sm">{label}</Text>
      <Text size="sm" ff="monospace">
        {value}
      </Text>
    </Group>
  );
}

function RecentTasks({ d }: { d: VMDetail }) {
  const { open } = useTaskWindow();
  if (d.tasks.length === 0) return null;
  return (
    <Stack gap={4}>
      <Title order={2} size="h5">
        Recent tasks
      </Title>
      <ScrollTable label="Recent tasks of the VM" minWidth={520}>
        <Table verticalSpacing={4} fz="sm" aria-label="Recent tasks">
          <Table.Tbody>
            {d.tasks.slice(0, 8).map((t) => (
              <Table.Tr key={t.id}>
                <Table.Td>
                  <Anchor component="button" type="button" size="sm" onClick={() => open(t.id)}>
                    {t.description}
                  </Anchor>
                </Table.Td>
                <Table.Td>{t.status}</Table.Td>
                <Table.Td>{formatTime(t.started)}</Table.Td>
              </Table.Tr>
            ))}
          </Table.Tbody>
        </Table>
      </ScrollTable>
    </Stack>
  );
}

function Graphs({ name }: { name: string }) {
  const [time, setTime] = useState<TimeRange>("24h");
  return (
    <Stack gap="md">
      <Select
        label="Time range"
        data={TIME_RANGES.map((r) => ({ value: r.value, label: r.label }))}
        value={time}
        onChange={(v) => v && setTime(v as TimeRange)}
        allowDeselect={false}
        w={180}
      />
      <SimpleGrid cols={{ base: 1, lg: 2 }} spacing="md">
        {USAGE.map((g) => (
          <VMGraph key={g.type} name={name} type={g.type} title={g.title} unit={g.unit} time={time} />
        ))}
      </SimpleGrid>
    </Stack>
  );
}

function VMGraph({ name, type, title, unit, time }: { name: string; type: GraphType; title: string; unit: (typeof USAGE)[number]["unit"]; time: TimeRange }) {
  const q = useVMGraph(name, { type, time });
  return <GraphCard title={title} unit={unit} q={q} empty="The VM reports its usage every five minutes while it runs." />;
}

function Disks({ d }: { d: VMDetail }) {
  const name = d.vm.username;
  const can = vmAbilities(useAccount().role);
  const r = useRun(name);
  const [resize, setResize] = useState<{ id: number; size: number } | null>(null);
  const [gib, setGib] = useState("");
  const [removing, setRemoving] = useState<number | null>(null);
  const [adding, setAdding] = useState(false);
  const [addSize, setAddSize] = useState("10");
  const [vg, setVg] = useState<string | null>(d.node.diskpaths[0] ?? null);
  const resizeError = resize ? diskResizeError(gib, resize.size) : null;
  return (
    <Stack gap="md">
      {d.disks.length === 0 ? (
        <EmptyState title="No disks" hint="The VM has no disk yet." />
      ) : (
        <ScrollTable label="Disks of the VM" minWidth={640}>
          <Table striped verticalSpacing={4} fz="sm" aria-label="Disks">
            <Table.Thead>
              <Table.Tr>
                <Table.Th>Disk</Table.Th>
                <Table.Th>Size</Table.Th>
                <Table.Th>Type</Table.Th>
                <Table.Th>Location</Table.Th>
                <Table.Th>Actions</Table.Th>
              </Table.Tr>
            </Table.Thead>
            <Table.Tbody>
              {d.disks.map((k, i) => (
                <Table.Tr key={k.id} data-testid={`vm-disk-${k.id}`}>
                  <Table.Td>
                    {i === 0 ? "System disk" : `Disk ${k.id}`}
                  </Table.Td>
                  <Table.Td>{mibText(k.size)}</Table.Td>
                  <Table.Td>{k.type || "—"}</Table.Td>
                  <Table.Td ff="monospace">{k.path || [k.dir, k.file].filter(Boolean).join("/") || "—"}</Table.Td>
                  <Table.Td>
                    <Group gap={4} wrap="nowrap">
                      <Button size="compact-xs" variant="default" onClick={() => { setGib(String(Math.ceil(k.size / 1024))); setResize({ id: k.id, size: k.size }); }}>
                        Resize
                      </Button>
                      {i > 0 && (
                        <Button size="compact-xs" variant="default" onClick={() => r.run("System disk", "disk-set-os", { disk_id: String(k.id) })}>
                          Make system disk
                        </Button>
                      )}
                      {i > 0 && (
                        <Button size="compact-xs" variant="light" color="red" onClick={() => setRemoving(k.id)}>
                          Delete
                        </Button>
                      )}
                    </Group>
                  </Table.Td>
                </Table.Tr>
              ))}
            </Table.Tbody>
          </Table>
        </ScrollTable>
      )}
      {can.manage && (
        <Group>
          <Button variant="default" onClick={() => setAdding(true)}>
            Add disk
          </Button>
        </Group>
      )}
      {resize === null && removing === null && !adding && <RunResult r={r} />}
      {resize && (
        <FormDialog
          title={`Resize disk ${resize.id} of ${name}`}
          submitLabel="Resize"
          busy={r.busy}
          error={r.error}
          onClose={() => setResize(null)}
          onSubmit={() => !resizeError && r.run("Resize", "disk-resize", { disk: String(resize.id), size: String(Number(gib) * 1024) }, () => setResize(null))}
        >
          <TextInput label="New size (GiB)" inputMode="numeric" value={gib} onChange={(e) => setGib(e.currentTarget.value)} error={resizeError} data-autofocus />
          <Text size="xs" c="dimmed">
            Now {mibText(resize.size)}. A smaller size shrinks the disk: shrink its file systems first.
          </Text>
        </FormDialog>
      )}
      {adding && (
        <FormDialog title={`Add a disk to ${name}`} submitLabel="Add" busy={r.busy} error={r.error} onClose={() => setAdding(false)} onSubmit={() => r.run("Add disk", "disk-add", { size: addSize.trim(), vg: vg ?? "" }, () => setAdding(false))}>
          <TextInput label="Size (GiB)" inputMode="numeric" value={addSize} onChange={(e) => setAddSize(e.currentTarget.value)} data-autofocus />
          <Select label="Storage" data={d.node.diskpaths} value={vg} onChange={setVg} placeholder="The node's default" clearable />
        </FormDialog>
      )}
      <ConfirmDialog
        opened={removing !== null}
        title={`Delete disk ${removing} of ${name}`}
        confirmLabel="Delete"
        busy={r.busy}
        error={r.error}
        onClose={() => setRemoving(null)}
        onConfirm={() => r.run("Delete disk", "disk-delete", { disk_id: String(removing) }, () => setRemoving(null))}
      >
        Delete disk {removing} of {name} and everything on it?
      </ConfirmDialog>
    </Stack>
  );
}

function Network({ d }: { d: VMDetail }) {
  const name = d.vm.username;
  const can = vmAbilities(useAccount().role);
  const r = useRun(name);
  const ips = ipList(d.vm.ip_addresses);
  const [removing, setRemoving] = useState<{ what: string; action: VMAction; key: string; value: string } | null>(null);
  const [addingV4, setAddingV4] = useState(false);
  const [picked, setPicked] = useState<string[]>([]);
  const v4 = useVMIPv4Available(name, addingV4);
  const v6 = useVMIPv6Available(name, can.manage);
  const [pool6, setPool6] = useState<string | null>(null);
  const [port, setPort] = useState({ protocol: "tcp", port: "", dst: "" });
  const [portTouched, setPortTouched] = useState(false);
  const portErrors = portForwardErrors(port);
  return (
    <Stack gap="lg">
      <Stack gap="xs">
        <Title order={2} size="h5">
          IPv4 addresses
        </Title>
        {ips.length === 0 ? (
          <Text size="sm" c="dimmed">
            No IPv4 address.
          </Text>
        ) : (
          <Table verticalSpacing={4} fz="sm" aria-label="IPv4 addresses">
            <Table.Tbody>
              {ips.map((ip, i) => (
                <Table.Tr key={ip}>
                  <Table.Td ff="monospace">{ip}</Table.Td>
                  <Table.Td>{i === 0 ? <Badge variant="light">primary</Badge> : null}</Table.Td>
                  <Table.Td>
                    <Group gap={4} justify="flex-end" wrap="nowrap">
                      {i > 0 && (
                        <Button size="compact-xs" variant="default" onClick={() => r.run("Primary address", "ipv4-primary", { ip })}>
                          Make primary
                        </Button>
                      )}
                      <Button size="compact-xs" variant="light" color="red" onClick={() => setRemoving({ what: ip, action: "ipv4-del", key: "ips", value: ip })}>
                        Remove
                      </Button>
                    </Group>
                  </Table.Td>
                </Table.Tr>
              ))}
            </Table.Tbody>
          </Table>
        )}
        {can.manage && (
          <Group>
            <Button variant="default" size="xs" onClick={() => setAddingV4(true)}>
              Add IPv4 addresses
            </Button>
          </Group>
        )}
      </Stack>
      <Stack gap="xs">
        <Title order={2} size="h5">
          IPv6 blocks
        </Title>
        {d.ipv6.length === 0 ? (
          <Text size="sm" c="dimmed">
            No IPv6 block.
          </Text>
        ) : (
          <Table verticalSpacing={4} fz="sm" aria-label="IPv6 blocks">
            <Table.Tbody>
              {d.ipv6.map((b) => (
                <Table.Tr key={`${b.address}/${b.cidr}`}>
                  <Table.Td ff="monospace">
                    {b.address}/{b.cidr}
                  </Table.Td>
                  <Table.Td ff="monospace">{b.gateway ? `gateway ${b.gateway}` : ""}</Table.Td>
                  <Table.Td>
                    <Group justify="flex-end">
                      <Button size="compact-xs" variant="light" color="red" onClick={() => setRemoving({ what: `${b.address}/${b.cidr}`, action: "ipv6-del", key: "blocks", value: `${b.address}/${b.cidr}` })}>
                        Remove
                      </Button>
                    </Group>
                  </Table.Td>
                </Table.Tr>
              ))}
            </Table.Tbody>
          </Table>
        )}
        {can.manage && (
          <Group gap="xs" align="flex-end">
            <Select
              label="Add a block from"
              data={(v6.data ?? []).map((p) => ({ value: String(p.id), label: p.desc }))}
              value={pool6}
              onChange={setPool6}
              placeholder={v6.isPending ? "Loading pools…" : (v6.data ?? []).length === 0 ? "No IPv6 pool serves this node" : "Choose a pool"}
              w={280}
            />
            <Button variant="default" disabled={pool6 === null} loading={r.busy} onClick={() => pool6 && r.run("IPv6 block", "ipv6-add", { pool_id: pool6 })}>
              Add block
            </Button>
          </Group>
        )}
      </Stack>
      <Stack gap="xs">
        <Title order={2} size="h5">
          Port forwards
        </Title>
        {d.ports.length === 0 ? (
          <Text size="sm" c="dimmed">
            No port is forwarded to the VM.
          </Text>
        ) : (
          <Table verticalSpacing={4} fz="sm" aria-label="Port forwards">
            <Table.Thead>
              <Table.Tr>
                <Table.Th>Protocol</Table.Th>
                <Table.Th>Node port</Table.Th>
                <Table.Th>VM port</Table.Th>
                <Table.Th />
              </Table.Tr>
            </Table.Thead>
            <Table.Tbody>
              {d.ports.map((p) => (
                <Table.Tr key={`${p.proto}:${p.port}`}>
                  <Table.Td>{p.proto.toUpperCase()}</Table.Td>
                  <Table.Td>{p.port}</Table.Td>
                  <Table.Td>{p.dst}</Table.Td>
                  <Table.Td>
                    <Group justify="flex-end">
                      <Button size="compact-xs" variant="light" color="red" onClick={() => setRemoving({ what: `${p.proto} ${p.port}`, action: "port-del", key: "ports", value: `${p.proto}:${p.port}` })}>
                        Remove
                      </Button>
                    </Group>
                  </Table.Td>
                </Table.Tr>
              ))}
            </Table.Tbody>
          </Table>
        )}
        <form
          aria-label="New port forward"
          onSubmit={(e) => {
            e.preventDefault();
            setPortTouched(true);
            if (Object.keys(portErrors).length === 0)
              r.run("Port forward", "port-add", { protocol: port.protocol, port: port.port.trim(), dst: port.dst.trim() }, () => {
                setPort({ protocol: port.protocol, port: "", dst: "" });
                setPortTouched(false);
              });
          }}
        >
          <Group gap="xs" align="flex-start" wrap="wrap">
            <Select label="Protocol" data={[{ value: "tcp", label: "TCP" }, { value: "udp", label: "UDP" }]} value={port.protocol} onChange={(v) => setPort({ ...port, protocol: v ?? "tcp" })} allowDeselect={false} w={100} />
            <TextInput label="Node port" inputMode="numeric" value={port.port} onChange={(e) => setPort({ ...port, port: e.currentTarget.value })} error={portTouched && portErrors.port} w={120} />
            <TextInput label="VM port" inputMode="numeric" value={port.dst} onChange={(e) => setPort({ ...port, dst: e.currentTarget.value })} error={portTouched && portErrors.dst} w={120} />
            <Button type="submit" variant="default" mt={25}>
              Forward
            </Button>
          </Group>
        </form>
      </Stack>
      {removing === null && !addingV4 && <RunResult r={r} />}
      {addingV4 && (
        <FormDialog
          title={`Add IPv4 addresses to ${name}`}
          submitLabel="Add"
          busy={r.busy}
          error={r.error ?? v4.error}
          onClose={() => setAddingV4(false)}
          onSubmit={() => picked.length > 0 && r.runList("IPv4 addresses", "ipv4-add", "ips", picked, () => { setAddingV4(false); setPicked([]); })}
        >
          <MultiSelect
            label="Free addresses of the node's pools"
            data={(v4.data ?? []).map((a) => ({ value: a.ip, label: `${a.ip} (${a.pool})` }))}
            value={picked}
            onChange={setPicked}
            searchable
            placeholder={v4.isPending ? "Loading…" : (v4.data ?? []).length === 0 ? "No free address" : "Choose addresses"}
            data-autofocus
          />
        </FormDialog>
      )}
      <ConfirmDialog
        opened={removing !== null}
        title={`Remove ${removing?.what ?? ""} from ${name}`}
        confirmLabel="Remove"
        busy={r.busy}
        error={r.error}
        onClose={() => setRemoving(null)}
        onConfirm={() => removing && r.runList("Removed", removing.action, removing.key, [removing.value], () => setRemoving(null))}
      >
        Remove {removing?.what} from {name}?
      </ConfirmDialog>
    </Stack>
  );
}

function PlanAndAccess({ d }: { d: VMDetail }) {
  const vm = d.vm;
  const can = vmAbilities(useAccount().role);
  const r = useRun(vm.username);
  const plans = usePlans();
  const [plan, setPlan] = useState<string | null>(vm.plan || null);
  const [owner, setOwner] = useState(vm.owner);
  const [hostname, setHostname] = useState(vm.hostname);
  const [password, setPassword] = useState("");
  const [pwTouched, setPwTouched] = useState(false);
  const [reason, setReason] = useState("");
  const hostError = vmHostnameError(hostname);
  const pwError = vmPasswordError(password);
  const suspended = vmState(vm) === "suspended";
  return (
    <Stack gap="md" maw={640}>
      <RunResult r={r} />
      <Section title="Host name">
        <form onSubmit={(e) => { e.preventDefault(); if (!hostError) r.run("Host name", "hostname", { hostname: hostname.trim() }); }}>
          <Group gap="xs" align="flex-start">
            <TextInput aria-label="Host name" value={hostname} onChange={(e) => setHostname(e.currentTarget.value)} error={hostError} style={{ flex: 1 }} />
            <Button type="submit" variant="default">
              Save
            </Button>
          </Group>
        </form>
      </Section>
      <Section title="Reset the VM's password">
        <form onSubmit={(e) => { e.preventDefault(); setPwTouched(true); if (!pwError) r.run("Password", "password-reset", { password }, () => { setPassword(""); setPwTouched(false); }); }}>
          <Group gap="xs" align="flex-start">
            <TextInput aria-label="New password" type="password" autoComplete="new-password" value={password} onChange={(e) => setPassword(e.currentTarget.value)} error={pwTouched && pwError} style={{ flex: 1 }} />
            <Button type="submit" variant="default">
              Reset password
            </Button>
          </Group>
        </form>
      </Section>
      <StoredPassword d={d} />
      {can.manage && (
        <>
          <VMThrottle d={d} />
          <Section title="Plan">
            <Group gap="xs" align="flex-end">
              <Select aria-label="Plan" data={(plans.data ?? []).map((p) => p.name)} value={plan} onChange={setPlan} allowDeselect={false} style={{ flex: 1 }} placeholder={plans.isPending ? "Loading plans…" : "Choose a plan"} />
              <Button variant="default" disabled={!plan || plan === vm.plan} onClick={() => plan && r.run("Plan", "plan-change", { plan })}>
                Change plan
              </Button>
            </Group>
          </Section>
          <Section title="Owner">
            <form onSubmit={(e) => { e.preventDefault(); if (owner.trim() !== "") r.run("Owner", "owner-change", { username: owner.trim() }); }}>
              <Group gap="xs" align="flex-end">
                <TextInput aria-label="Owner's user name" value={owner} onChange={(e) => setOwner(e.currentTarget.value)} style={{ flex: 1 }} />
                <Button type="submit" variant="default" disabled={owner.trim() === "" || owner.trim() === vm.owner}>
                  Change owner
                </Button>
              </Group>
            </form>
          </Section>
          <Section title={suspended ? "Suspended" : "Suspend"}>
            {suspended ? (
              <Button variant="default" onClick={() => r.run("Unsuspend", "unsuspend")}>
                Unsuspend
              </Button>
            ) : (
              <form onSubmit={(e) => { e.preventDefault(); r.run("Suspend", "suspend", { reason: reason.trim() }); }}>
                <Group gap="xs" align="flex-end">
                  <TextInput aria-label="Reason for the suspension" placeholder="Reason (shown to the VM's user)" value={reason} onChange={(e) => setReason(e.currentTarget.value)} style={{ flex: 1 }} />
                  <Button type="submit" color="orange" variant="light">
                    Suspend
                  </Button>
                </Group>
              </form>
            )}
          </Section>
        </>
      )}
    </Stack>
  );
}

function Boot({ d }: { d: VMDetail }) {
  const vm = d.vm;
  const can = vmAbilities(useAccount().role);
  const r = useRun(vm.username);
  const isos = useISOs();
  const mounted = isoNames(vm.iso);
  const [iso, setIso] = useState<string | null>(null);
  const [order, setOrder] = useState(vm.boot || "c");
  const [kernel, setKernel] = useState({ boot_mode: vm.boot_mode || "auto", kernel_path: vm.kernel_path, initrd_path: vm.initrd_path, cmdline: vm.cmdline });
  const orderError = bootOrderError(order);
  const available = (isos.data?.isos ?? []).filter((i) => i.node === vm.node && i.task_id === 0 && !mounted.includes(i.filename));
  return (
    <Stack gap="md" maw={640}>
      <RunResult r={r} />
      <Section title="ISO images">
        {mounted.length === 0 ? (
          <Text size="sm" c="dimmed">
            No image is attached.
          </Text>
        ) : (
          <Group gap="xs" data-testid="vm-isos">
            {mounted.map((m) => (
              <Badge key={m} variant="light" tt="none">
                {m}
              </Badge>
            ))}
            <Button size="compact-xs" variant="light" color="red" onClick={() => r.run("ISO", "iso-unmount")}>
              Detach all
            </Button>
          </Group>
        )}
        <Group gap="xs" align="flex-end">
          <Select
            aria-label="Image to attach"
            data={available.map((i) => i.filename)}
            value={iso}
            onChange={setIso}
            placeholder={isos.isPending ? "Loading images…" : available.length === 0 ? `No other image on ${vm.node}` : "Choose an image"}
            style={{ flex: 1 }}
          />
          <Button variant="default" disabled={!iso} onClick={() => iso && r.run("ISO", "iso-mount", { iso: [...mounted, iso].join(",") }, () => setIso(null))}>
            Attach
          </Button>
        </Group>
      </Section>
      <Section title="Boot order">
        <Group gap="xs" align="flex-end">
          <SegmentedControl
            aria-label="Boot order"
            data={[
              { value: "c", label: "Disk" },
              { value: "d", label: "CD" },
              { value: "cd", label: "Disk, then CD" },
              { value: "dc", label: "CD, then disk" },
            ]}
            value={["c", "d", "cd", "dc"].includes(order) ? order : "c"}
            onChange={setOrder}
          />
          <Button variant="default" disabled={!!orderError || order === vm.boot} onClick={() => r.run("Boot order", "boot-order", { order })}>
            Save
          </Button>
        </Group>
      </Section>
      {can.manage && (
        <Section title="Firmware and kernel boot">
          <form onSubmit={(e) => { e.preventDefault(); r.run("Kernel boot", "kernel-boot", kernel); }}>
            <Stack gap="xs">
              <Select
                label="Boot mode"
                data={[
                  { value: "auto", label: "Automatic" },
                  { value: "bios", label: "BIOS" },
                  { value: "kernel", label: "Direct kernel boot" },
                ]}
                value={kernel.boot_mode}
                onChange={(v) => setKernel({ ...kernel, boot_mode: v ?? "auto" })}
                allowDeselect={false}
              />
              {kernel.boot_mode === "kernel" && (
                <>
                  <TextInput label="Kernel" description="An absolute path in the node's kernel folder" ff="monospace" value={kernel.kernel_path} onChange={(e) => setKernel({ ...kernel, kernel_path: e.currentTarget.value })} />
                  <TextInput label="Initial ramdisk" description="Optional" ff="monospace" value={kernel.initrd_path} onChange={(e) => setKernel({ ...kernel, initrd_path: e.currentTarget.value })} />
                  <TextInput label="Kernel command line" ff="monospace" value={kernel.cmdline} onChange={(e) => setKernel({ ...kernel, cmdline: e.currentTarget.value })} />
                </>
              )}
              <Group>
                <Button type="submit" variant="default">
                  Save boot mode
                </Button>
              </Group>
            </Stack>
          </form>
        </Section>
      )}
    </Stack>
  );
}

function NotesAndTags({ name }: { name: string }) {
  const can = vmAbilities(useAccount().role);
  const notes = useVMNotes(name);
  const tags = useVMTags(name);
  if (notes.isPending || tags.isPending) return <TableSkeleton rows={3} />;
  if (notes.isError) return <ErrorState error={notes.error} what="the notes" onRetry={() => void notes.refetch()} />;
  if (tags.isError) return <ErrorState error={tags.error} what="the tags" onRetry={() => void tags.refetch()} />;
  return <NotesForm name={name} notes={notes.data} tags={tags.data} editable={can.manage} />;
}

function NotesForm({ name, notes, tags, editable }: { name: string; notes: string; tags: string[]; editable: boolean }) {
  const [body, setBody] = useState(notes);
  const [tagText, setTagText] = useState(tags.join(", "));
  const [saved, setSaved] = useState<string | null>(null);
  const saveNotes = useSaveVMNotes(name);
  const saveTags = useSaveVMTags(name);
  const parsed = parseTags(tagText);
  return (
    <Stack gap="md" maw={640}>
      <form onSubmit={(e) => { e.preventDefault(); setSaved(null); saveNotes.mutate(body, { onSuccess: () => setSaved("The notes were saved.") }); }}>
        <Stack gap="xs">
          <Textarea label="Notes" value={body} onChange={(e) => setBody(e.currentTarget.value)} autosize minRows={4} maxRows={16} readOnly={!editable} error={body.length > 8192 ? "At most 8192 characters" : undefined} />
          {editable && (
            <Group>
              <Button type="submit" variant="default" loading={saveNotes.isPending} disabled={body.length > 8192}>
                Save notes
              </Button>
            </Group>
          )}
          <FormError error={saveNotes.error} />
        </Stack>
      </form>
      <form onSubmit={(e) => { e.preventDefault(); setSaved(null); if (!parsed.error) saveTags.mutate(parsed.tags, { onSuccess: (t) => { setTagText(t.join(", ")); setSaved("The tags were saved."); } }); }}>
        <Stack gap="xs">
          {editable ? (
            <TextInput label="Tags" description="Separated by commas" value={tagText} onChange={(e) => setTagText(e.currentTarget.value)} error={parsed.error} />
          ) : (
            <Group gap={4}>
              <Text size="sm" fw={500}>
                Tags:
              </Text>
              {tags.length === 0 ? <Text size="sm" c="dimmed">none</Text> : tags.map((t) => <Badge key={t} variant="light" tt="none">{t}</Badge>)}
            </Group>
          )}
          {editable && (
            <Group>
              <Button type="submit" variant="default" loading={saveTags.isPending}>
                Save tags
              </Button>
            </Group>
          )}
          <FormError error={saveTags.error} />
        </Stack>
      </form>
      {saved && (
        <Text size="sm" c="green.9" role="status">
          {saved}
        </Text>
      )}
    </Stack>
  );
}

function Backups({ d }: { d: VMDetail }) {
  const name = d.vm.username;
  const q = useVMBackups(name);
  const r = useRun(name);
  const caps = d.backups.capabilities;
  const types = (["snapshot", "archive", "s3"] as const).filter((t) => caps[t]);
  const [type, setType] = useState<string>(types[0] ?? "snapshot");
  const [disks, setDisks] = useState<string[]>([]);
  const [confirm, setConfirm] = useState<{ action: "backup-restore" | "backup-delete"; filename: string } | null>(null);
  return (
    <Stack gap="md">
      <Paper withBorder p="md">
        <form onSubmit={(e) => { e.preventDefault(); r.run("Backup", "backup-create", { type, disks: disks.join(",") }); }}>
          <Group gap="xs" align="flex-end" wrap="wrap">
            <Select label="Kind of backup" data={types.map((t) => ({ value: t, label: t === "s3" ? "S3" : t[0]!.toUpperCase() + t.slice(1) }))} value={type} onChange={(v) => v && setType(v)} allowDeselect={false} w={160} />
            {d.disks.length > 1 && (
              <MultiSelect label="Disks" placeholder="Every disk" data={d.disks.map((k, i) => ({ value: String(k.id), label: i === 0 ? "System disk" : `Disk ${k.id}` }))} value={disks} onChange={setDisks} w={240} />
            )}
            <Button type="submit" loading={r.busy && confirm === null}>
              Take backup
            </Button>
          </Group>
        </form>
      </Paper>
      {confirm === null && <RunResult r={r} />}
      {q.isPending ? (
        <TableSkeleton rows={3} />
      ) : q.isError ? (
        <ErrorState error={q.error} what="the backups" onRetry={() => void q.refetch()} />
      ) : q.data.rows.length === 0 ? (
        <EmptyState title="No backups yet" hint="Take a backup above; it is made by a task on the node." />
      ) : (
        <ScrollTable label="Backups of the VM" minWidth={640}>
          <Table striped verticalSpacing={4} fz="sm" aria-label="Backups">
            <Table.Thead>
              <Table.Tr>
                <Table.Th>Taken</Table.Th>
                <Table.Th>Kind</Table.Th>
                <Table.Th>Size</Table.Th>
                <Table.Th>File</Table.Th>
                <Table.Th>Actions</Table.Th>
              </Table.Tr>
            </Table.Thead>
            <Table.Tbody>
              {q.data.rows.map((b) => (
                <Table.Tr key={b.id} data-testid={`vm-backup-${b.id}`}>
                  <Table.Td>{formatTime(b.created)}</Table.Td>
                  <Table.Td>{b.type}</Table.Td>
                  <Table.Td>{bytesText(b.size)}</Table.Td>
                  <Table.Td ff="monospace">{b.filename}</Table.Td>
                  <Table.Td>
                    <Group gap={4} wrap="nowrap">
                      <Button size="compact-xs" variant="default" onClick={() => setConfirm({ action: "backup-restore", filename: b.filename })}>
                        Restore
                      </Button>
                      {b.deletable === 1 && (
                        <Button size="compact-xs" variant="light" color="red" onClick={() => setConfirm({ action: "backup-delete", filename: b.filename })}>
                          Delete
                        </Button>
                      )}
                    </Group>
                  </Table.Td>
                </Table.Tr>
              ))}
            </Table.Tbody>
          </Table>
        </ScrollTable>
      )}
      <ConfirmDialog
        opened={confirm !== null}
        title={confirm?.action === "backup-restore" ? `Restore ${name} from a backup` : `Delete a backup of ${name}`}
        confirmLabel={confirm?.action === "backup-restore" ? "Restore" : "Delete"}
        busy={r.busy}
        error={r.error}
        onClose={() => setConfirm(null)}
        onConfirm={() => confirm && r.run(confirm.action === "backup-restore" ? "Restore" : "Delete backup", confirm.action, { filename: confirm.filename }, () => setConfirm(null))}
      >
        {confirm?.action === "backup-restore"
          ? `Replace the disks of ${name} with the backup ${confirm.filename}? What was written since is lost.`
          : `Delete the backup ${confirm?.filename} of ${name}?`}
      </ConfirmDialog>
    </Stack>
  );
}
