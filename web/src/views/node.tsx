import { Alert, Anchor, Badge, Button, Code, CopyButton, Group, Loader, Paper, SimpleGrid, Stack, Switch, Table, Tabs, Text, TextInput, Textarea, Title, VisuallyHidden } from "@mantine/core";
import { ArrowLeft, Circle, CircleCheck, KeyRound, RefreshCw, Terminal, Trash2 } from "lucide-react";
import { useState } from "react";
import { Link, useNavigate, useParams, useSearchParams } from "react-router";
import type { NodeAction, NodeDetail, NodeStats } from "../api/types";
import { ConfirmDialog, FormError } from "../components/confirm";
import { EmptyState, ErrorState, TableSkeleton } from "../components/states";
import { useNodeStatsStream } from "../events/nodeStats";
import { bytesText, mibText, nodeReachable, nodeStage, uptimeText } from "../forms/fleet";
import { useNode, useNodeAction, useNodeCpuPins, useNodeMonitorLog, useNodeSmart, useNodeSshKey, useNodeTemplates } from "../query/fleet";
import { formatTime } from "../tasks/model";
import { useTaskWindow } from "../tasks/window";
import { Meter, NodeStateBadge } from "./nodes";
import { ScrollTable } from "../components/scroll-table";
import { CpuPinForm, NodeThrottle, PoolOwner } from "./node-extras";

const TABS = ["overview", "actions", "cpu-pins", "templates", "smart", "monitor-log"] as const;
type Tab = (typeof TABS)[number];

export default function NodeView() {
  const host = useParams()["host"] ?? "";
  const [params, setParams] = useSearchParams();
  const tab: Tab = (TABS as readonly string[]).includes(params.get("tab") ?? "") ? (params.get("tab") as Tab) : "overview";
  const q = useNode(host);
  const live = useNodeStatsStream();

  return (
    <Stack gap="md">
      <Anchor component={Link} to="/nodes" size="sm">
        <Group gap={4}>
          <ArrowLeft size={14} aria-hidden /> Nodes
        </Group>
      </Anchor>
      {q.isPending ? (
        <TableSkeleton rows={5} />
      ) : q.isError ? (
        <ErrorState error={q.error} what={`the node ${host}`} onRetry={() => void q.refetch()} />
      ) : (
        <>
          <Group justify="space-between" align="flex-end" wrap="wrap">
            <div>
              <Title order={1} size="h3">
                {q.data.node.hostname}
              </Title>
              <Text size="sm" c="dimmed">
                {q.data.node.ip_address} · port {q.data.node.ssh_port} · {q.data.node.pool || "no pool"}
              </Text>
            </div>
            <NodeStateBadge
              enabled={q.data.node.enabled === 1}
              maintenance={q.data.node.mantinencemode === 1}
              reachable={nodeReachable(q.data.node)}
            />
          </Group>
          <Tabs value={tab} onChange={(v) => v && setParams({ tab: v }, { replace: true })} keepMounted={false}>
            <Tabs.List>
              <Tabs.Tab value="overview">Overview</Tabs.Tab>
              <Tabs.Tab value="actions">Administration</Tabs.Tab>
              <Tabs.Tab value="cpu-pins">CPU pins</Tabs.Tab>
              <Tabs.Tab value="templates">Templates</Tabs.Tab>
              <Tabs.Tab value="smart">Disks</Tabs.Tab>
              <Tabs.Tab value="monitor-log">Monitor log</Tabs.Tab>
            </Tabs.List>
            <Tabs.Panel value="overview" pt="md">
              <Overview d={q.data} live={live.latest.get(host)} streaming={live.state === "open"} />
            </Tabs.Panel>
            <Tabs.Panel value="actions" pt="md">
              <Actions d={q.data} />
            </Tabs.Panel>
            <Tabs.Panel value="cpu-pins" pt="md">
              <CpuPins host={host} />
            </Tabs.Panel>
            <Tabs.Panel value="templates" pt="md">
              <NodeTemplates host={host} />
            </Tabs.Panel>
            <Tabs.Panel value="smart" pt="md">
              <Smart host={host} />
            </Tabs.Panel>
            <Tabs.Panel value="monitor-log" pt="md">
              <MonitorLog host={host} />
            </Tabs.Panel>
          </Tabs>
        </>
      )}
    </Stack>
  );
}

function SetupSteps({ d }: { d: NodeDetail }) {
  const stage = nodeStage(d.node.installed);
  const connected = typeof d.node["ssh_host_key"] === "string" && d.node["ssh_host_key"] !== "";
  const token = typeof d.node["stats_token"] === "string" && d.node["stats_token"] !== "";
  const steps = [
    { label: "Registered", done: stage !== "not-installed" },
    { label: "Monitor started", done: stage === "installed" },
    { label: "Connected over SSH", done: connected },
    { label: "First-time set-up", done: token },
  ];
  if (steps.every((s) => s.done)) return null;
  return (
    <Paper withBorder p="md" data-testid="node-setup">
      <Stack gap="sm">
        <Group gap="xs">
          <Loader size="xs" aria-hidden />
          <Text fw={600}>Setting up the node</Text>
        </Group>
        <Group gap="md" wrap="wrap" component="ol" aria-label="Set-up steps" p={0} m={0} style={{ listStyle: "none" }}>
          {steps.map((s) => (
            <Group key={s.label} component="li" gap={4} wrap="nowrap" data-done={s.done ? "1" : undefined}>
              {s.done ? <CircleCheck size={16} color="var(--mantine-color-green-8)" aria-hidden /> : <Circle size={16} aria-hidden />}
              <Text size="sm" fw={s.done ? 500 : 400}>
                {s.label}
                <VisuallyHidden>{s.done ? " (done)" : " (waiting)"}</VisuallyHidden>
              </Text>
            </Group>
          ))}
        </Group>
        {!connected && <SshKeyHint host={d.node.hostname} />}
      </Stack>
    </Paper>
  );
}

function SshKeyHint({ host }: { host: string }) {
  const key = useNodeSshKey(host);
  return (
    <Stack gap={4}>
      <Text size="sm">Add this key to /root/.ssh/authorized_keys on the node; the panel connects as soon as the node accepts it.</Text>
      {key.isPending ? (
        <Loader size="xs" aria-label="Loading the key" />
      ) : key.isError ? (
        <FormError error={key.error} />
      ) : (
        <Group gap="xs" wrap="nowrap" align="flex-start">
          <Code block style={{ flex: 1, wordBreak: "break-all", whiteSpace: "pre-wrap" }} data-testid="node-ssh-key">
            {key.data}
          </Code>
          <CopyButton value={key.data}>
            {({ copied, copy }) => (
              <Button size="xs" variant="default" onClick={copy} leftSection={<KeyRound size={14} aria-hidden />}>
                {copied ? "Copied" : "Copy"}
              </Button>
            )}
          </CopyButton>
        </Group>
      )}
    </Stack>
  );
}

function Overview({ d, live, streaming }: { d: NodeDetail; live: NodeStats | undefined; streaming: boolean }) {
  const s = live ?? d.stats;
  const n = d.node;
  const facts: [string, string][] = [
    ["Type", n.node_type || "—"],
    ["CPU", `${n.cpu_model || "—"} (${n.cpu_num || "?"} cores × ${n.cpu_threads || "?"} threads)`],
    ["Memory", mibText(n.totalmem)],
    ["Disk", mibText(n.totaldisk)],
    ["Load", n.loadavg || "—"],
    ["Uptime", uptimeText(n.uptime)],
    ["VMs", `${d.vm_count} (${d.running_count} running)`],
    ["Memory given to VMs", mibText(d.total_ram)],
    ["Active tasks", String(d.active_tasks)],
  ];
  return (
    <Stack gap="md">
      <SetupSteps d={d} />
      <Paper withBorder p="md">
        <Group justify="space-between" mb="xs">
          <Text fw={600}>Live statistics</Text>
          <Text size="xs" c="dimmed" data-testid="node-stats-state">
            {live ? "live" : streaming ? "waiting for the node's next figures" : "reconnecting"}
          </Text>
        </Group>
        <SimpleGrid cols={{ base: 1, sm: 2 }} spacing="xs" data-testid="node-stats">
          {(
            [
              ["CPU user", s.cpu_user],
              ["CPU system", s.cpu_sys],
              ["CPU steal", s.cpu_steal],
              ["Memory used", s.ram_used],
              ["Memory buffers", s.ram_buffers],
              ["Thin pool data", s.lvm_data],
              ["Thin pool metadata", s.lvm_meta],
            ] as const
          ).map(([label, v]) => (
            <Group key={label} justify="space-between" wrap="nowrap">
              <Text size="sm">{label}</Text>
              <Meter label={label} value={v} />
            </Group>
          ))}
        </SimpleGrid>
      </Paper>
      <Table verticalSpacing={4} fz="sm" aria-label="Node facts">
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

function Actions({ d }: { d: NodeDetail }) {
  const host = d.node.hostname;
  const act = useNodeAction<Record<string, unknown>>(host);
  const navigate = useNavigate();
  const [result, setResult] = useState<{ what: string; text: string } | null>(null);
  const [confirm, setConfirm] = useState<null | "delete" | "reinstall-ssh-key" | "restart-monitor">(null);
  const [command, setCommand] = useState("");
  const run = (what: string, action: NodeAction, form: Record<string, string> = {}, show?: (r: Record<string, unknown>) => string) =>
    act.mutate(
      { action, form },
      {
        onSuccess: (r) => {
          setConfirm(null);
          setResult({ what, text: show ? show(r) : "Done." });
        },
      },
    );
  const save = (setting: string, on: boolean) => run(`${setting} saved`, "save", { setting, value: on ? "1" : "0" });

  return (
    <Stack gap="md">
      <Paper withBorder p="md">
        <Stack gap="xs">
          <Text fw={600}>Settings</Text>
          <Switch label="Enabled" checked={d.node.enabled === 1} onChange={(e) => save("enabled", e.currentTarget.checked)} disabled={act.isPending} />
          <Switch
            label="SMART checks"
            checked={d.node.smart_check === 1}
            onChange={(e) => save("smart_check", e.currentTarget.checked)}
            disabled={act.isPending}
          />
        </Stack>
      </Paper>
      <NodeThrottle d={d} />
      <PoolOwner d={d} />
      <Paper withBorder p="md">
        <Stack gap="xs">
          <Text fw={600}>Actions</Text>
          <Group gap="xs" wrap="wrap">
            <Button variant="default" leftSection={<RefreshCw size={14} aria-hidden />} onClick={() => setConfirm("restart-monitor")}>
              Restart monitor
            </Button>
            <Button variant="default" onClick={() => setConfirm("reinstall-ssh-key")}>
              Reinstall SSH key
            </Button>
            <Button variant="default" onClick={() => run("Console login", "create-creds", {}, (r) => `User ${String(r["username"])}, password ${String(r["password"])}`)}>
              New console login
            </Button>
            <Button variant="default" onClick={() => run("Console token", "console-token", {}, (r) => `Token for ${String(r["user"])}: ${String(r["token"])}`)}>
              New console token
            </Button>
            {nodeStage(d.node.installed) === "not-installed" && (
              <Button variant="default" onClick={() => run("Installation", "complete-install", {}, (r) => `Status: ${String(r["status"])}`)}>
                Mark installed
              </Button>
            )}
            <Button color="red" variant="light" leftSection={<Trash2 size={14} aria-hidden />} onClick={() => setConfirm("delete")}>
              Delete node
            </Button>
          </Group>
        </Stack>
      </Paper>
      <Paper withBorder p="md">
        <form
          onSubmit={(e) => {
            e.preventDefault();
            if (command.trim() !== "") run(`Output of ${command}`, "cli", { command }, (r) => String(r["output"] ?? ""));
          }}
        >
          <Group align="flex-end" gap="xs">
            <TextInput
              label="Run a command on the node"
              name="command"
              leftSection={<Terminal size={14} aria-hidden />}
              value={command}
              onChange={(e) => setCommand(e.currentTarget.value)}
              style={{ flex: 1 }}
              ff="monospace"
            />
            <Button type="submit" loading={act.isPending} disabled={command.trim() === ""}>
              Run
            </Button>
          </Group>
        </form>
      </Paper>
      {act.isError && confirm === null && <FormError error={act.error} />}
      {result && (
        <Alert color="green" variant="light" title={result.what} withCloseButton closeButtonLabel="Dismiss" onClose={() => setResult(null)} role="status">
          <Code block style={{ whiteSpace: "pre-wrap" }} data-testid="node-action-result">
            {result.text}
          </Code>
        </Alert>
      )}
      <ConfirmDialog
        opened={confirm === "delete"}
        title={`Delete ${host}`}
        confirmLabel="Delete"
        busy={act.isPending}
        error={act.error}
        onClose={() => setConfirm(null)}
        onConfirm={() => act.mutate({ action: "delete" }, { onSuccess: () => navigate("/nodes") })}
      >
        Delete the node {host}? Its monitor stops and the panel forgets it. A node that still has VMs cannot be deleted.
      </ConfirmDialog>
      <ConfirmDialog
        opened={confirm === "reinstall-ssh-key"}
        title={`Make a new root SSH key on ${host}`}
        confirmLabel="Reinstall"
        busy={act.isPending}
        error={act.error}
        onClose={() => setConfirm(null)}
        onConfirm={() => run("SSH key", "reinstall-ssh-key", {}, (r) => `Status: ${String(r["status"])}`)}
      >
        Remove root's own SSH key pair on {host}, make a new one and add its public key to root's authorized keys there? The new key stays on the
        node; the key the panel signs in with is not changed.
      </ConfirmDialog>
      <ConfirmDialog
        opened={confirm === "restart-monitor"}
        title={`Restart the monitor service of ${host}`}
        confirmLabel="Restart"
        danger={false}
        busy={act.isPending}
        error={act.error}
        onClose={() => setConfirm(null)}
        onConfirm={() => run("Monitor", "restart-monitor", {}, (r) => `Status: ${String(r["status"])}`)}
      >
        Restart the monitor service (moxel-monitor) on the node {host}? The panel's own monitor of the node and its set-up are not touched. The
        panel answers "restarted" once the command was sent, whatever the service did.
      </ConfirmDialog>
    </Stack>
  );
}

function CpuPins({ host }: { host: string }) {
  const q = useNodeCpuPins(host);
  if (q.isPending) return <TableSkeleton rows={3} />;
  if (q.isError) return <ErrorState error={q.error} what="the CPU pins" onRetry={() => void q.refetch()} />;
  return (
    <Stack gap="xs">
      <Text size="sm" c="dimmed">
        {q.data.total_cores} core{q.data.total_cores === 1 ? "" : "s"}; a VM's vCPUs pinned to a core are listed under it.
      </Text>
      <SimpleGrid cols={{ base: 2, xs: 4, md: 8 }} spacing="xs" aria-label="Cores">
        {q.data.cores.map((c) => (
          <Paper key={c.core} withBorder p={6}>
            <Text size="xs" fw={600}>
              Core {c.core}
            </Text>
            {c.assignments.length === 0 ? (
              <Text size="xs" c="dimmed">
                free
              </Text>
            ) : (
              c.assignments.map((a) => (
                <Text key={`${a.owner}-${a.vcpu}`} size="xs">
                  {a.owner} vCPU {a.vcpu}
                </Text>
              ))
            )}
          </Paper>
        ))}
      </SimpleGrid>
      <CpuPinForm host={host} cores={q.data.total_cores} />
    </Stack>
  );
}

function NodeTemplates({ host }: { host: string }) {
  const q = useNodeTemplates(host);
  const verify = useNodeAction<{ task_id: number; message: string }>(host);
  const { open } = useTaskWindow();
  if (q.isPending) return <TableSkeleton rows={4} />;
  if (q.isError) return <ErrorState error={q.error} what="the node's templates" onRetry={() => void q.refetch()} />;
  if (q.data.templates.length === 0) return <EmptyState title="No templates" hint="Add templates on the Templates page; they are copied to every node." />;
  return (
    <Stack gap="xs">
      <Text size="sm" c="dimmed">
        Template group: {q.data.group_name || "none"}
      </Text>
      <FormError error={verify.error} />
      <ScrollTable label="Templates on the node" minWidth={640}>
        <Table striped verticalSpacing={4} fz="sm" aria-label="Templates on the node">
          <Table.Thead>
            <Table.Tr>
              <Table.Th>Name</Table.Th>
              <Table.Th>Arch</Table.Th>
              <Table.Th>Status</Table.Th>
              <Table.Th>Size</Table.Th>
              <Table.Th>Verified</Table.Th>
              <Table.Th />
            </Table.Tr>
          </Table.Thead>
          <Table.Tbody>
            {q.data.templates.map((t) => (
              <Table.Tr key={`${t.name}/${t.arch}`}>
                <Table.Td fw={500}>{t.name}</Table.Td>
                <Table.Td>{t.arch}</Table.Td>
                <Table.Td>
                  <Badge variant="light" color={t.status === "complete" ? "green" : t.status === "missing" ? "gray" : "blue"}>
                    {t.status}
                  </Badge>
                </Table.Td>
                <Table.Td>{bytesText(t.disk_size)}</Table.Td>
                <Table.Td>{t.verified_at ? `${t.verified_ok ? "passed" : "failed"} ${formatTime(t.verified_at)}` : "—"}</Table.Td>
                <Table.Td>
                  <Button
                    size="xs"
                    variant="default"
                    loading={verify.isPending && verify.variables?.form?.["template_group"] === t.name}
                    onClick={() =>
                      verify.mutate({ action: "template-verify", form: { template_group: t.name, arch: t.arch } }, { onSuccess: (r) => open(r.task_id) })
                    }
                  >
                    Verify
                  </Button>
                </Table.Td>
              </Table.Tr>
            ))}
          </Table.Tbody>
        </Table>
      </ScrollTable>
    </Stack>
  );
}

function Smart({ host }: { host: string }) {
  const [asked, setAsked] = useState(false);
  const q = useNodeSmart(host, asked);
  if (!asked)
    return (
      <EmptyState
        title="Disk health"
        hint="Reading the disks' SMART data runs commands on the node and takes a few seconds."
        action={<Button onClick={() => setAsked(true)}>Read disk health</Button>}
      />
    );
  if (q.isPending)
    return (
      <Group gap="xs">
        <Loader size="xs" aria-hidden />
        <Text size="sm">Reading the node's disks…</Text>
      </Group>
    );
  if (q.isError) return <ErrorState error={q.error} what="the disks' health" onRetry={() => void q.refetch()} />;
  if (q.data.length === 0) return <EmptyState title="No disks" hint="The node reports no physical disks." />;
  return (
    <ScrollTable label="Disks" minWidth={640}>
      <Table striped verticalSpacing={4} fz="sm" aria-label="Disks">
        <Table.Thead>
          <Table.Tr>
            <Table.Th>Device</Table.Th>
            <Table.Th>Model</Table.Th>
            <Table.Th>Size</Table.Th>
            <Table.Th>Health</Table.Th>
            <Table.Th>Hours</Table.Th>
            <Table.Th>Written</Table.Th>
            <Table.Th>Life left</Table.Th>
          </Table.Tr>
        </Table.Thead>
        <Table.Tbody>
          {q.data.map((d) => (
            <Table.Tr key={d.device}>
              <Table.Td ff="monospace">{d.device}</Table.Td>
              <Table.Td>{[d.model, d.serial].filter(Boolean).join(" · ") || "—"}</Table.Td>
              <Table.Td>{d.size}</Table.Td>
              <Table.Td>
                <Badge variant="light" color={d.health === "healthy" ? "green" : d.health === "failing" ? "red" : "gray"}>
                  {d.health}
                </Badge>
              </Table.Td>
              <Table.Td>{d.hours || "—"}</Table.Td>
              <Table.Td>{d.writes || "—"}</Table.Td>
              <Table.Td>{d.life ? `${d.life} %` : "—"}</Table.Td>
            </Table.Tr>
          ))}
        </Table.Tbody>
      </Table>
    </ScrollTable>
  );
}

function MonitorLog({ host }: { host: string }) {
  const q = useNodeMonitorLog(host);
  if (q.isPending) return <TableSkeleton rows={3} />;
  if (q.isError) return <ErrorState error={q.error} what="the monitor log" onRetry={() => void q.refetch()} />;
  if (q.data.log.trim() === "") return <EmptyState title="The monitor log is empty" hint="The node has written nothing to its monitor log." />;
  return <Textarea aria-label="Monitor log" value={q.data.log} readOnly autosize minRows={6} maxRows={30} ff="monospace" />;
}
