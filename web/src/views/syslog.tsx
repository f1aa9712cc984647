import { Badge, Box, Button, Group, Pagination, Select, Stack, Switch, Table, Text, TextInput, Title } from "@mantine/core";
import { CheckCheck, Search } from "lucide-react";
import { useCallback, useState } from "react";
import type { SyslogRecord } from "../api/types";
import { useLatestSearchParams } from "../app/search-params";
import { FormError } from "../components/confirm";
import { EmptyState, ErrorState, TableSkeleton } from "../components/states";
import { syslogStreamURL, type StreamMessage } from "../events/stream";
import { useEventStream } from "../events/useStream";
import { isSyslogRecord, mergeSyslog, SEVERITIES, severityColor, severityName, syslogMatches, syslogTimeText } from "../forms/fleet";
import { useSyslogMarkSeen, useSyslogPage, useSyslogServers, useSyslogUnread } from "../query/fleet";
import { ScrollTable } from "../components/scroll-table";

const LIMIT = 100;
// Live records kept above the listed page.
const LIVE_KEEP = 500;
const SUBSYSTEMS = ["system", "kernel", "qemu", "tavrinx"];

export default function SyslogView() {
  const [params, setParams] = useLatestSearchParams();
  const hostname = params.get("node") ?? "";
  const subsystem = params.get("subsystem") ?? "";
  const severity = Number(params.get("severity") ?? "0") || 0;
  const search = params.get("q") ?? "";
  const pageRaw = Number(params.get("page"));
  const page = Number.isSafeInteger(pageRaw) && pageRaw >= 1 ? pageRaw : 1;
  const [typed, setTyped] = useState(search);
  const [following, setFollowing] = useState(true);
  const [live, setLive] = useState<SyslogRecord[]>([]);

  const filters = { hostname, subsystem, severity, search };
  const q = useSyslogPage({ limit: LIMIT, offset: (page - 1) * LIMIT, ...filters });
  const servers = useSyslogServers();
  const unread = useSyslogUnread();
  const markSeen = useSyslogMarkSeen();

  const set = (next: Record<string, string>) => {
    setLive([]);
    setParams((cur) => {
      const n = new URLSearchParams(cur);
      for (const [k, v] of Object.entries(next)) if (v === "" || v === "0") n.delete(k); else n.set(k, v);
      if (!("page" in next)) n.delete("page");
      return n;
    });
  };

  const onMessage = useCallback(
    (m: StreamMessage) => {
      if (m.event !== "syslog" || !isSyslogRecord(m.data)) return;
      const r = m.data;
      if (!syslogMatches(r, { subsystem, severity, search })) return;
      setLive((cur) => [r, ...cur].slice(0, LIVE_KEEP));
    },
    [subsystem, severity, search],
  );
  const streamState = useEventStream(following && page === 1 ? syslogStreamURL(hostname || undefined) : null, onMessage);

  const rows = mergeSyslog(page === 1 ? live : [], q.data?.rows ?? []);
  const total = q.data?.total ?? 0;
  const pages = Math.max(1, Math.ceil(total / LIMIT));

  return (
    <Stack gap="md">
      <Group justify="space-between" align="flex-end" wrap="wrap">
        <Box>
          <Title order={1} size="h3">
            Syslog
          </Title>
          <Text size="sm" c="dimmed">
            The nodes' system logs of the last seven days.{" "}
            {following && page === 1 ? (streamState === "open" ? "New lines appear as they arrive." : "Live lines are reconnecting.") : "Live lines are paused."}
          </Text>
        </Box>
        <Group gap="xs">
          {unread.data !== undefined && (
            <Badge variant="light" color={unread.data > 0 ? "orange" : "gray"} data-testid="syslog-unread">
              {unread.data} unseen
            </Badge>
          )}
          <Button variant="default" size="xs" leftSection={<CheckCheck size={14} aria-hidden />} loading={markSeen.isPending} onClick={() => markSeen.mutate()}>
            Mark all seen
          </Button>
        </Group>
      </Group>
      <FormError error={markSeen.error} />
      <Group gap="xs" align="flex-end" wrap="wrap">
        <Select
          label="Node"
          placeholder="All nodes"
          data={servers.data ?? []}
          value={hostname || null}
          onChange={(v) => set({ node: v ?? "" })}
          clearable
          searchable
          w={200}
        />
        <Select label="Subsystem" placeholder="All" data={SUBSYSTEMS} value={subsystem || null} onChange={(v) => set({ subsystem: v ?? "" })} clearable w={150} />
        <Select
          label="Severity"
          placeholder="Any"
          data={SEVERITIES.map((s, i) => ({ value: String(i), label: `${s} or worse` })).slice(1)}
          value={severity > 0 ? String(severity) : null}
          onChange={(v) => set({ severity: v ?? "" })}
          clearable
          w={170}
        />
        <form
          onSubmit={(e) => {
            e.preventDefault();
            set({ q: typed.trim() });
          }}
        >
          <TextInput
            label="Search"
            placeholder="Text in the message"
            leftSection={<Search size={14} aria-hidden />}
            value={typed}
            onChange={(e) => setTyped(e.currentTarget.value)}
            w={240}
          />
        </form>
        <Switch label="Follow live" checked={following} onChange={(e) => setFollowing(e.currentTarget.checked)} mb={6} />
      </Group>

      {q.isPending ? (
        <TableSkeleton />
      ) : q.isError ? (
        <ErrorState error={q.error} what="the syslog" onRetry={() => void q.refetch()} />
      ) : rows.length === 0 ? (
        <EmptyState
          title="No log lines"
          hint={hostname || subsystem || severity || search ? "Nothing matches these filters in the last seven days." : "Nodes send their system logs here once they are set up."}
        />
      ) : (
        <>
          <ScrollTable label="Syslog lines" minWidth={760}>
            <Table striped verticalSpacing={3} fz="xs" aria-label="Syslog lines" data-testid="syslog-table">
              <Table.Thead>
                <Table.Tr>
                  <Table.Th w={170}>Time</Table.Th>
                  <Table.Th w={140}>Node</Table.Th>
                  <Table.Th w={90}>Severity</Table.Th>
                  <Table.Th w={110}>Source</Table.Th>
                  <Table.Th>Message</Table.Th>
                </Table.Tr>
              </Table.Thead>
              <Table.Tbody>
                {rows.map((r) => (
                  <Table.Tr key={r.key} data-live={r.live ? "1" : undefined}>
                    <Table.Td style={{ whiteSpace: "nowrap" }}>{syslogTimeText(r.time)}</Table.Td>
                    <Table.Td>{r.hostname}</Table.Td>
                    <Table.Td>
                      <Badge size="xs" variant="light" color={severityColor(r.severity)}>
                        {severityName(r.severity)}
                      </Badge>
                    </Table.Td>
                    <Table.Td>{r.app || r.subsystem}</Table.Td>
                    <Table.Td ff="monospace" style={{ wordBreak: "break-word" }}>
                      {r.message}
                    </Table.Td>
                  </Table.Tr>
                ))}
              </Table.Tbody>
            </Table>
          </ScrollTable>
          <Group justify="space-between">
            <Text size="sm" c="dimmed">
              {total} stored line{total === 1 ? "" : "s"}
            </Text>
            <Pagination total={pages} value={Math.min(page, pages)} onChange={(p) => set({ page: String(p) })} size="sm" getControlProps={(c) => ({ "aria-label": `${c} page` })} />
          </Group>
        </>
      )}
    </Stack>
  );
}
