import { Alert, Anchor, Button, Checkbox, Group, List, Paper, Progress, Select, SimpleGrid, Stack, Switch, Table, Tabs, Text, TextInput, Title } from "@mantine/core";
import { ArrowLeft, HardDrive, Play, Plus, RefreshCw, RotateCw, Square, SquareTerminal, Trash2 } from "lucide-react";
import { useCallback, useState } from "react";
import { Link, useNavigate, useParams, useSearchParams } from "react-router";
import type { ContainerDetail, ContainerStats, LifecycleAction, Volume, VolumeAttachResult } from "../api/containers";
import type { GraphType, TimeRange } from "../api/types";
import { isTimeRange, TIME_RANGES, type UnitSpec } from "../charts/model";
import { ConfirmDialog, FormError } from "../components/confirm";
import { FormDialog } from "../components/form-dialog";
import { ScrollTable } from "../components/scroll-table";
import { EmptyState, ErrorState, TableSkeleton } from "../components/states";
import { generalStreamURL, type StreamMessage } from "../events/stream";
import { useEventStream } from "../events/useStream";
import { actionsFor, containerStatsOf, gibText, hasErrors, iecBytes, volumeListErrors, volumeSpecs, type VolumeRow } from "../forms/containers";
import { percent } from "../forms/fleet";
import { useAddVolumes, useContainer, useContainerGraph, useDeleteVolume, useLifecycle, useOwnerRestart, useSetAutoUpdate, useUpdateImage, useUpdateVolume } from "../query/containers";
import { useAccount } from "../query/session";
import { formatTime } from "../tasks/model";
import { useTaskWindow } from "../tasks/window";
import { VolumeRows } from "./container-create";
import { ContainerStatus } from "./containers";
import { GraphCard } from "./dashboard-graphs";

const TABS = ["overview", "graphs", "volumes"] as const;
type Tab = (typeof TABS)[number];
const GIB = 1024 ** 3;

export default function ContainerView() {
  const name = useParams()["name"] ?? "";
  const [params, setParams] = useSearchParams();
  const tab: Tab = (TABS as readonly string[]).includes(params.get("tab") ?? "") ? (params.get("tab") as Tab) : "overview";
  const q = useContainer(name);
  const setTab = (v: string | null) =>
    v &&
    setParams(
      (cur) => {
        const n = new URLSearchParams(cur);
        n.set("tab", v);
        return n;
      },
      { replace: true },
    );

  return (
    <Stack gap="md">
      <Anchor component={Link} to="/containers" size="sm">
        <Group gap={4}>
          <ArrowLeft size={14} aria-hidden /> Containers
        </Group>
      </Anchor>
      {q.isPending ? (
        <TableSkeleton rows={5} />
      ) : q.isError ? (
        <ErrorState error={q.error} what={`the container ${name}`} onRetry={() => void q.refetch()} />
      ) : (
        <>
          <Group justify="space-between" align="flex-end" wrap="wrap">
            <div>
              <Title order={1} size="h3">
                {q.data.container.name}
              </Title>
              <Text size="sm" c="dimmed">
                {q.data.container.image || "no image"} · on {q.data.container.node_hostname || "an unknown node"}
                {q.data.owner_username ? ` · owned by ${q.data.owner_username}` : ""}
              </Text>
            </div>
            <ContainerStatus status={q.data.container.status} />
          </Group>
          <Tabs value={tab} onChange={setTab} keepMounted={false}>
            <Tabs.List>
              <Tabs.Tab value="overview">Overview</Tabs.Tab>
              <Tabs.Tab value="graphs">Graphs</Tabs.Tab>
              <Tabs.Tab value="volumes">Volumes</Tabs.Tab>
            </Tabs.List>
            <Tabs.Panel value="overview" pt="md">
              <Overview d={q.data} />
            </Tabs.Panel>
            <Tabs.Panel value="graphs" pt="md">
              <Graphs name={name} />
            </Tabs.Panel>
            <Tabs.Panel value="volumes" pt="md">
              <Volumes d={q.data} />
            </Tabs.Panel>
          </Tabs>
        </>
      )}
    </Stack>
  );
}

// Administrators follow the container's own statistics events; everyone
// else (and an administrator between events) reads the figures the detail
// route answers each time it is read again.
function useLiveStats(name: string, admin: boolean): ContainerStats | null {
  const [live, setLive] = useState<ContainerStats | null>(null);
  const onMessage = useCallback(
    (m: StreamMessage) => {
      if (m.event !== "container_stats") return;
      const s = containerStatsOf(m.data, name);
      if (s) setLive(s);
    },
    [name],
  );
  useEventStream(admin ? generalStreamURL(name) : null, onMessage);
  return live;
}

function Overview({ d }: { d: ContainerDetail }) {
  const { role } = useAccount();
  const admin = role === "admin";
  const live = useLiveStats(d.container.name, admin);
  const s = live ?? d.stats;
  const c = d.container;
  const facts: [string, string][] = [
    ["Address", c.ip_address || "—"],
    ["Node", c.node_hostname || "—"],
    ["Storage pool", c.storage_pool || "—"],
    ["Image", c.image || "—"],
    ["Image fingerprint", c.image_fingerprint ? c.image_fingerprint.slice(0, 12) : "—"],
    ["Last image pull", c.last_image_pull_at ? formatTime(c.last_image_pull_at) : "—"],
    ["Owner", d.owner_username ? `${d.owner_username}${d.owner_email ? ` (${d.owner_email})` : ""}` : "—"],
    ["Created", formatTime(c.created_at)],
  ];
  const bw = d.bandwidth;
  const limit = bw && /^[0-9]+$/.test(bw.limit) ? Number(bw.limit) : 0;
  return (
    <Stack gap="md">
      <Actions d={d} />
      <Paper withBorder p="md">
        <Group justify="space-between" mb="xs">
          <Text fw={600}>Live statistics</Text>
          <Text size="xs" c="dimmed" data-testid="container-stats-state">
            {live ? "live" : s ? "latest figures" : c.status === "running" ? "waiting for the node's figures" : "not running"}
          </Text>
        </Group>
        {s ? (
          <SimpleGrid cols={{ base: 1, xs: 2, md: 4 }} spacing="xs" data-testid="container-stats">
            <Figure label="CPU" value={percent(s.cpu)} />
            <Figure label="Memory" value={iecBytes(s.ram)} />
            <Figure label="Network in" value={`${iecBytes(s.bw_rx)}/s`} />
            <Figure label="Network out" value={`${iecBytes(s.bw_tx)}/s`} />
            <Figure label="Disk read" value={`${iecBytes(s.disk_r)}/s`} />
            <Figure label="Disk write" value={`${iecBytes(s.disk_w)}/s`} />
            <Figure label="Read operations" value={`${s.iops_r}/s`} />
            <Figure label="Write operations" value={`${s.iops_w}/s`} />
          </SimpleGrid>
        ) : (
          <Text size="sm" c="dimmed">
            No figures yet: a running container reports its use every few seconds.
          </Text>
        )}
      </Paper>
      {bw && (
        <Paper withBorder p="md">
          <Text fw={600} mb={4}>
            Traffic this month
          </Text>
          <Text size="sm">
            {iecBytes(bw.used)} used{limit > 0 ? ` of ${iecBytes(limit)}` : " (no limit)"} · last month {iecBytes(bw.last_month)}
          </Text>
          {limit > 0 && <Progress mt={6} value={Math.min(100, (bw.used / limit) * 100)} aria-label="Traffic used this month" />}
        </Paper>
      )}
      <Table verticalSpacing={4} fz="sm" aria-label="Container facts">
        <Table.Tbody>
          {facts.map(([k, v]) => (
            <Table.Tr key={k}>
              <Table.Th w={200}>{k}</Table.Th>
              <Table.Td>{v}</Table.Td>
            </Table.Tr>
          ))}
        </Table.Tbody>
      </Table>
    </Stack>
  );
}

function Figure({ label, value }: { label: string; value: string }) {
  return (
    <Paper withBorder p={8}>
      <Text size="xs" c="dimmed">
        {label}
      </Text>
      <Text fw={600}>{value}</Text>
    </Paper>
  );
}

const ICONS = { start: Play, stop: Square, restart: RotateCw } as const;
const LABELS = { start: "Start", stop: "Stop", restart: "Restart" } as const;

// Administrators drive the lifecycle by name; an owner may restart the
// container, pull its image again and switch automatic updates.
function Actions({ d }: { d: ContainerDetail }) {
  const { role } = useAccount();
  const admin = role === "admin";
  const c = d.container;
  const lifecycle = useLifecycle();
  const restart = useOwnerRestart();
  const updateImage = useUpdateImage();
  const autoUpdate = useSetAutoUpdate();
  const { open } = useTaskWindow();
  const navigate = useNavigate();
  const [confirm, setConfirm] = useState<null | "delete" | "update-image">(null);
  const follow = (r: { task: { id: number } }) => r.task.id && open(r.task.id);
  const act = (action: LifecycleAction) => lifecycle.mutate({ name: c.name, action }, { onSuccess: follow });
  const error = lifecycle.error ?? restart.error ?? updateImage.error ?? autoUpdate.error;
  return (
    <Paper withBorder p="md">
      <Stack gap="xs">
        <Group gap="xs" wrap="wrap" role="toolbar" aria-label={`Actions on ${c.name}`}>
          {admin
            ? actionsFor(c.status).map((a) => {
                const Icon = ICONS[a];
                return (
                  <Button key={a} variant="default" leftSection={<Icon size={14} aria-hidden />} loading={lifecycle.isPending && lifecycle.variables?.action === a} onClick={() => act(a)}>
                    {LABELS[a]}
                  </Button>
                );
              })
            : (
                <Button variant="default" leftSection={<RotateCw size={14} aria-hidden />} loading={restart.isPending} onClick={() => restart.mutate(c.id, { onSuccess: follow })}>
                  Restart
                </Button>
              )}
          {c.status === "running" && (
            <Button component={Link} to={`/containers/${encodeURIComponent(c.name)}/console`} variant="default" leftSection={<SquareTerminal size={14} aria-hidden />}>
              Console
            </Button>
          )}
          <Button variant="default" leftSection={<RefreshCw size={14} aria-hidden />} onClick={() => setConfirm("update-image")}>
            Update image
          </Button>
          {admin && (
            <Button color="red" variant="light" leftSection={<Trash2 size={14} aria-hidden />} onClick={() => setConfirm("delete")}>
              Delete
            </Button>
          )}
        </Group>
        <Switch
          label="Update the image automatically"
          checked={c.auto_update}
          disabled={autoUpdate.isPending}
          onChange={(e) => autoUpdate.mutate({ id: c.id, on: e.currentTarget.checked })}
        />
        {confirm === null && <FormError error={error} />}
      </Stack>
      <ConfirmDialog
        opened={confirm === "update-image"}
        title={`Update the image of ${c.name}`}
        confirmLabel="Update"
        danger={false}
        busy={updateImage.isPending}
        error={updateImage.error}
        onClose={() => setConfirm(null)}
        onConfirm={() =>
          updateImage.mutate(c.id, {
            onSuccess: (r) => {
              setConfirm(null);
              follow(r);
            },
          })
        }
      >
        Pull {c.image || "the image"} again and rebuild {c.name} from it? Data on its volumes stays; the container restarts.
      </ConfirmDialog>
      <ConfirmDialog
        opened={confirm === "delete"}
        title={`Delete ${c.name}`}
        confirmLabel="Delete"
        busy={lifecycle.isPending}
        error={lifecycle.error}
        onClose={() => setConfirm(null)}
        onConfirm={() => lifecycle.mutate({ name: c.name, action: "delete" }, { onSuccess: (r) => navigate(r.task.id ? `/containers?task=${r.task.id}` : "/containers") })}
      >
        Delete the container {c.name} from {c.node_hostname || "its node"}? The container and the data inside it are removed.
      </ConfirmDialog>
    </Paper>
  );
}

const GRAPHS: { type: GraphType; title: string; unit: UnitSpec }[] = [
  { type: "cpu", title: "CPU", unit: { unit: "percent", toBase: 1, rate: false } },
  { type: "ram", title: "RAM", unit: { unit: "bytes", toBase: 1024 * 1024, rate: false } },
  { type: "bw", title: "Bandwidth", unit: { unit: "bits", toBase: 1e6, rate: true } },
  { type: "iops", title: "Disk operations", unit: { unit: "count", toBase: 1, rate: true, noun: "ops" } },
];

function Graphs({ name }: { name: string }) {
  const [params, setParams] = useSearchParams();
  const time: TimeRange = isTimeRange(params.get("time")) ? (params.get("time") as TimeRange) : "24h";
  return (
    <Stack gap="md">
      <Select
        label="Time range"
        data={TIME_RANGES.map((r) => ({ value: r.value, label: r.label }))}
        value={time}
        onChange={(v) =>
          v &&
          setParams(
            (cur) => {
              const n = new URLSearchParams(cur);
              n.set("time", v);
              return n;
            },
            { replace: true },
          )
        }
        allowDeselect={false}
        w={200}
      />
      <SimpleGrid cols={{ base: 1, md: 2 }} spacing="md">
        {GRAPHS.map((g) => (
          <ContainerGraph key={g.type} name={name} {...g} time={time} />
        ))}
      </SimpleGrid>
    </Stack>
  );
}

function ContainerGraph({ name, type, title, unit, time }: { name: string; type: GraphType; title: string; unit: UnitSpec; time: TimeRange }) {
  const q = useContainerGraph(name, type, time);
  return <GraphCard title={title} unit={unit} q={q} empty="A running container's use is stored every five minutes." />;
}

function Volumes({ d }: { d: ContainerDetail }) {
  const c = d.container;
  const [adding, setAdding] = useState(false);
  const [editing, setEditing] = useState<Volume | null>(null);
  const [detaching, setDetaching] = useState<Volume | null>(null);
  return (
    <Stack gap="md">
      <Group justify="space-between">
        <Text size="sm" c="dimmed">
          Volumes keep their data when the container is rebuilt from a newer image.
        </Text>
        <Button leftSection={<Plus size={14} aria-hidden />} onClick={() => setAdding(true)}>
          Add volume
        </Button>
      </Group>
      {d.volumes.length === 0 ? (
        <EmptyState title="No volumes" hint="Add a volume to keep a folder's data apart from the container." />
      ) : (
        <ScrollTable label="Volumes" minWidth={640}>
          <Table striped verticalSpacing={4} fz="sm" aria-label="Volumes">
            <Table.Thead>
              <Table.Tr>
                <Table.Th>Name</Table.Th>
                <Table.Th>Path</Table.Th>
                <Table.Th>Size</Table.Th>
                <Table.Th>Added</Table.Th>
                <Table.Th />
              </Table.Tr>
            </Table.Thead>
            <Table.Tbody>
              {d.volumes.map((v) => (
                <Table.Tr key={v.name} data-testid={`volume-row-${v.name}`}>
                  <Table.Td fw={500}>
                    <Group gap={4} wrap="nowrap">
                      <HardDrive size={14} aria-hidden /> {v.name}
                    </Group>
                  </Table.Td>
                  <Table.Td ff="monospace">{v.container_path}</Table.Td>
                  <Table.Td>{gibText(v.size_bytes)}</Table.Td>
                  <Table.Td>{v.created_at ? formatTime(v.created_at) : "—"}</Table.Td>
                  <Table.Td>
                    <Group gap={4} justify="flex-end" wrap="nowrap">
                      <Button size="compact-xs" variant="default" onClick={() => setEditing(v)} aria-label={`Change ${v.name}`}>
                        Change
                      </Button>
                      <Button size="compact-xs" variant="light" color="red" onClick={() => setDetaching(v)} aria-label={`Detach ${v.name}`}>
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
      {adding && <AddVolumesDialog id={c.id} name={c.name} onClose={() => setAdding(false)} />}
      {editing && <ChangeVolumeDialog id={c.id} v={editing} onClose={() => setEditing(null)} />}
      {detaching && <DetachVolumeDialog id={c.id} container={c.name} v={detaching} onClose={() => setDetaching(null)} />}
    </Stack>
  );
}

function AddVolumesDialog({ id, name, onClose }: { id: number; name: string; onClose: () => void }) {
  const [rows, setRows] = useState<VolumeRow[]>([{ name: "", path: "", sizeGiB: "10" }]);
  const [touched, setTouched] = useState(false);
  const [results, setResults] = useState<VolumeAttachResult[] | null>(null);
  const add = useAddVolumes();
  const errors = volumeListErrors(rows);
  const submit = () => {
    setTouched(true);
    if (hasErrors(errors)) return;
    add.mutate(
      { id, volumes: volumeSpecs(rows) },
      {
        onSuccess: (r) => {
          if (r.every((x) => x.ok && !x.err)) onClose();
          else setResults(r);
        },
      },
    );
  };
  return (
    <FormDialog title={`Add volumes to ${name}`} size="xl" submitLabel="Add" busy={add.isPending} error={add.error} onSubmit={submit} onClose={onClose}>
      <VolumeRows
        rows={rows}
        errors={touched ? errors : []}
        onChange={(i, row) => setRows((cur) => cur.map((r, k) => (k === i ? { ...r, ...row } : r)))}
        onRemove={(i) => setRows((cur) => cur.filter((_, k) => k !== i))}
      />
      <Group>
        <Button size="xs" variant="default" leftSection={<Plus size={14} aria-hidden />} onClick={() => setRows((cur) => [...cur, { name: "", path: "", sizeGiB: "10" }])}>
          Another volume
        </Button>
      </Group>
      {results && (
        <Alert color="orange" variant="light" role="alert" title="Not every volume was added">
          <List size="sm">
            {results.map((r) => (
              <List.Item key={r.name}>
                {r.name}: {r.ok ? (r.err ? `added; ${r.err}` : "added") : r.err}
              </List.Item>
            ))}
          </List>
        </Alert>
      )}
    </FormDialog>
  );
}

function ChangeVolumeDialog({ id, v, onClose }: { id: number; v: Volume; onClose: () => void }) {
  const [path, setPath] = useState(v.container_path);
  const [size, setSize] = useState(v.size_bytes > 0 ? String(+(v.size_bytes / GIB).toFixed(2)) : "");
  const [touched, setTouched] = useState(false);
  const update = useUpdateVolume();
  const rowErrors = volumeListErrors([{ name: v.name, path, sizeGiB: size }])[0] ?? {};
  const newBytes = size.trim() === "" ? v.size_bytes : Math.round(Number(size) * GIB);
  // The node can grow a volume, never shrink it.
  const sizeError = rowErrors.sizeGiB ?? (newBytes < v.size_bytes ? `At least ${gibText(v.size_bytes)}: a volume cannot shrink` : undefined);
  const submit = () => {
    setTouched(true);
    if (rowErrors.path || sizeError) return;
    const change: { container_path?: string; size_bytes?: number } = {};
    if (path.trim() !== v.container_path) change.container_path = path.trim();
    if (newBytes !== v.size_bytes) change.size_bytes = newBytes;
    if (Object.keys(change).length === 0) return onClose();
    update.mutate({ id, name: v.name, change }, { onSuccess: onClose });
  };
  return (
    <FormDialog title={`Change ${v.name}`} submitLabel="Save" busy={update.isPending} error={update.error} onSubmit={submit} onClose={onClose}>
      <TextInput label="Path in the container" ff="monospace" value={path} onChange={(e) => setPath(e.currentTarget.value)} error={touched && rowErrors.path} data-autofocus />
      <TextInput label="Size (GiB)" inputMode="decimal" value={size} onChange={(e) => setSize(e.currentTarget.value)} error={touched && sizeError} description="A volume can only grow" />
    </FormDialog>
  );
}

function DetachVolumeDialog({ id, container, v, onClose }: { id: number; container: string; v: Volume; onClose: () => void }) {
  const [purge, setPurge] = useState(false);
  const del = useDeleteVolume();
  return (
    <ConfirmDialog
      opened
      title={`Detach ${v.name}`}
      confirmLabel={purge ? "Detach and delete" : "Detach"}
      busy={del.isPending}
      error={del.error}
      onClose={onClose}
      onConfirm={() => del.mutate({ id, name: v.name, purge }, { onSuccess: onClose })}
    >
      <Stack gap="xs">
        <Text size="sm">
          Detach {v.name} from {container}? {v.container_path} is no longer mounted in the container.
        </Text>
        <Checkbox label="Also delete the volume and its data" checked={purge} onChange={(e) => setPurge(e.currentTarget.checked)} />
      </Stack>
    </ConfirmDialog>
  );
}
