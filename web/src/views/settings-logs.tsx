import { Anchor, Badge, Group, Pagination, Table, Tabs, Text } from "@mantine/core";
import { useQueryClient } from "@tanstack/react-query";
import type { LogEntry } from "../api/types";
import { useLatestSearchParams } from "../app/search-params";
import { SubPage } from "../components/page";
import { ScrollTable } from "../components/scroll-table";
import { EmptyState, ErrorState, TableSkeleton } from "../components/states";
import { useLiveEvent, useLiveTasks } from "../events/live";
import { LOG_KINDS, logCell, logKind, logTime, pageCount, pageParam, type LogColumn, type LogKind } from "../forms/logs";
import { keys } from "../query/keys";
import { useLogPage } from "../query/logs";
import { isLive, statusColor } from "../tasks/model";
import { useTaskWindow } from "../tasks/window";

const LIMIT = 50;

export default function LogsView() {
  const [params, setParams] = useLatestSearchParams();
  const kind = logKind(params.get("type"));
  const page = pageParam(params.get("page"));
  const qc = useQueryClient();
  // A VM or container action writes a row of the action log.
  useLiveEvent("vm_update", () => void qc.invalidateQueries({ queryKey: keys.logs }));

  const set = (type: string, p: number) =>
    setParams((cur) => {
      const n = new URLSearchParams(cur);
      n.set("type", type);
      if (p > 1) n.set("page", String(p));
      else n.delete("page");
      return n;
    });

  return (
    <SubPage back="/settings" backLabel="Settings" title="Logs" hint="Sign-ins, actions on VMs and containers, disk alerts and tasks, newest first.">
      <Tabs value={kind.type} onChange={(v) => v && set(v, 1)} keepMounted={false}>
        <Tabs.List>
          {LOG_KINDS.map((k) => (
            <Tabs.Tab key={k.type} value={k.type}>
              {k.label}
            </Tabs.Tab>
          ))}
        </Tabs.List>
        {LOG_KINDS.map((k) => (
          <Tabs.Panel key={k.type} value={k.type} pt="md">
            <LogTable kind={k} page={page} onPage={(p) => set(k.type, p)} />
          </Tabs.Panel>
        ))}
      </Tabs>
    </SubPage>
  );
}

function LogTable({ kind, page, onPage }: { kind: LogKind; page: number; onPage: (p: number) => void }) {
  const q = useLogPage(kind.type, { limit: LIMIT, offset: (page - 1) * LIMIT });
  const live = useLiveTasks();
  const { open } = useTaskWindow();

  if (q.isPending) return <TableSkeleton />;
  if (q.isError) return <ErrorState error={q.error} what={kind.what} onRetry={() => void q.refetch()} />;
  const { rows, total } = q.data;
  const pages = pageCount(total, LIMIT);
  if (rows.length === 0 && page === 1) return <EmptyState title={`No ${kind.label.toLowerCase()} yet`} hint={kind.empty} />;

  const cell = (e: LogEntry, c: LogColumn) => {
    if (c.key === "status") {
      const t = live.find((l) => l.id === e.id);
      const status = t && isLive(String(e.extra["status"])) ? t.status : logCell(e, c);
      return (
        <Badge size="sm" variant="light" color={statusColor(status)}>
          {status || "—"}
        </Badge>
      );
    }
    const text = logCell(e, c);
    // A task's log opens from the row that names it.
    const task = c.key === "task_id" ? Number(text) : kind.type === "task" && c.key === "description" ? e.id : 0;
    if (task > 0)
      return (
        <Anchor component="button" type="button" size="sm" onClick={() => open(task)} aria-label={`Open the log of task ${task}`}>
          {c.key === "task_id" ? `#${task}` : text || `Task ${task}`}
        </Anchor>
      );
    if (c.key === "task_id") return "—";
    return text || "—";
  };

  return (
    <>
      <ScrollTable label={kind.label} minWidth={760}>
        <Table striped verticalSpacing={4} fz="sm" aria-label={kind.label} data-testid={`log-table-${kind.type}`}>
          <Table.Thead>
            <Table.Tr>
              <Table.Th w={190}>Time</Table.Th>
              {kind.columns.map((c) => (
                <Table.Th key={c.key}>{c.label}</Table.Th>
              ))}
            </Table.Tr>
          </Table.Thead>
          <Table.Tbody>
            {rows.map((e, i) => (
              <Table.Tr key={e.id || i} data-testid={`log-row-${e.id}`}>
                <Table.Td style={{ whiteSpace: "nowrap" }}>{logTime(e.time)}</Table.Td>
                {kind.columns.map((c) => (
                  <Table.Td key={c.key} ff={c.mono ? "monospace" : undefined} style={{ wordBreak: "break-word" }}>
                    {cell(e, c)}
                  </Table.Td>
                ))}
              </Table.Tr>
            ))}
          </Table.Tbody>
        </Table>
      </ScrollTable>
      <Group justify="space-between" mt="sm" wrap="wrap">
        <Text size="sm" c="dimmed" data-testid="log-total">
          {total} entr{total === 1 ? "y" : "ies"}
        </Text>
        <Pagination total={pages} value={Math.min(page, pages)} onChange={onPage} size="sm" getControlProps={(c) => ({ "aria-label": `${c} page` })} />
      </Group>
    </>
  );
}
