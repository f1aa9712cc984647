import { Badge, Box, Group, Pagination, Progress, Select, Stack, Table, Text, Title } from "@mantine/core";
import { canFollowTaskStream } from "../api/roles";
import { useLatestSearchParams } from "../app/search-params";
import { EmptyState, ErrorState, TableSkeleton } from "../components/states";
import { useLiveState, useLiveTasks } from "../events/live";
import { useAccount } from "../query/session";
import { useTaskPage } from "../query/tasks";
import { formatDuration, formatTime, isLive, overlay, statusColor, type TaskView } from "../tasks/model";
import { useTaskWindow } from "../tasks/window";
import classes from "./tasks.module.css";

const PAGE_SIZES = ["25", "50", "100"];

export function pageParams(params: URLSearchParams): { limit: number; page: number } {
  const limit = PAGE_SIZES.includes(params.get("limit") ?? "") ? Number(params.get("limit")) : 50;
  const p = Number(params.get("page"));
  return { limit, page: Number.isSafeInteger(p) && p >= 1 ? p : 1 };
}

export default function TasksView() {
  const { role } = useAccount();
  const streamed = canFollowTaskStream(role);
  const live = useLiveState();
  const [params, setParams] = useLatestSearchParams();
  const { limit, page } = pageParams(params);
  const liveTasks = useLiveTasks();
  // Without the task stream the list is read again while something runs.
  const q = useTaskPage(limit, (page - 1) * limit, streamed ? false : 5000);
  const { open } = useTaskWindow();

  const setPage = (p: number, l = limit) =>
    setParams((cur) => {
      const n = new URLSearchParams(cur);
      n.set("page", String(p));
      n.set("limit", String(l));
      return n;
    });

  const rows: TaskView[] = (q.data?.rows ?? []).map((r) => overlay(r, liveTasks.find((t) => t.id === r.id)));
  const total = q.data?.total ?? 0;
  const pages = Math.max(1, Math.ceil(total / limit));
  const now = Math.floor(Date.now() / 1000);

  return (
    <Stack gap="md">
      <Group justify="space-between" align="flex-end" wrap="wrap">
        <Box>
          <Title order={1} size="h3">
            Tasks
          </Title>
          <Text size="sm" c="dimmed">
            {streamed
              ? live.tasks === "open"
                ? "Updated live as tasks run."
                : "Live updates are reconnecting."
              : "Refreshed every few seconds."}{" "}
            Select a task to read its log.
          </Text>
        </Box>
        {q.data && total > 0 && (
          <Text size="sm" c="dimmed" data-testid="task-total">
            {total} task{total === 1 ? "" : "s"}
          </Text>
        )}
      </Group>

      {q.isPending ? (
        <TableSkeleton />
      ) : q.isError ? (
        <ErrorState error={q.error} what="the tasks" onRetry={() => void q.refetch()} />
      ) : rows.length === 0 && page === 1 ? (
        <EmptyState
          title="No tasks yet"
          hint="Tasks appear here when a VM, a container, an ISO or a template is started, stopped, installed or changed."
        />
      ) : (
        <>
          <Table.ScrollContainer minWidth={720}>
            <Table striped highlightOnHover verticalSpacing={6} fz="sm" className={classes.table} aria-label="Tasks">
              <Table.Thead>
                <Table.Tr>
                  <Table.Th w={70}>ID</Table.Th>
                  <Table.Th>Description</Table.Th>
                  <Table.Th w={190} miw={150}>
                    Status
                  </Table.Th>
                  <Table.Th>Node</Table.Th>
                  <Table.Th>Owner</Table.Th>
                  <Table.Th>Started</Table.Th>
                  <Table.Th w={90}>Duration</Table.Th>
                </Table.Tr>
              </Table.Thead>
              <Table.Tbody>
                {rows.map((t) => (
                  <Table.Tr
                    key={t.id}
                    tabIndex={0}
                    className={classes.row}
                    onClick={() => open(t.id)}
                    onKeyDown={(e) => {
                      if (e.key === "Enter" || e.key === " ") {
                        e.preventDefault();
                        open(t.id);
                      }
                    }}
                    aria-label={`Task ${t.id}: ${t.description}, ${t.status}`}
                    data-testid={`task-row-${t.id}`}
                  >
                    <Table.Td className={classes.mono}>{t.id}</Table.Td>
                    <Table.Td>
                      <Text size="sm" truncate maw={360}>
                        {t.description}
                      </Text>
                    </Table.Td>
                    <Table.Td miw={150}>
                      <StatusCell task={t} />
                    </Table.Td>
                    <Table.Td>{t.node || "—"}</Table.Td>
                    <Table.Td>{t.owner || "—"}</Table.Td>
                    <Table.Td className={classes.nowrap}>{formatTime(t.started)}</Table.Td>
                    <Table.Td className={classes.nowrap}>{formatDuration(t.started, t.finished, now)}</Table.Td>
                  </Table.Tr>
                ))}
              </Table.Tbody>
            </Table>
          </Table.ScrollContainer>
          <Group justify="space-between" wrap="wrap">
            <Select
              aria-label="Tasks per page"
              data={PAGE_SIZES}
              value={String(limit)}
              onChange={(v) => v && setPage(1, Number(v))}
              w={90}
              size="xs"
              allowDeselect={false}
            />
            <Pagination total={pages} value={Math.min(page, pages)} onChange={(p) => setPage(p)} size="sm" getControlProps={controlLabel} />
          </Group>
        </>
      )}
    </Stack>
  );
}

function controlLabel(control: "first" | "previous" | "last" | "next") {
  return { "aria-label": `${control} page` };
}

function StatusCell({ task }: { task: TaskView }) {
  if (!isLive(task.status)) {
    return (
      <Badge color={statusColor(task.status)} variant="light" className={classes.badge}>
        {task.status}
      </Badge>
    );
  }
  return (
    <Stack gap={2}>
      <Group gap={6} wrap="nowrap">
        <Badge color={statusColor(task.status)} variant="light" className={classes.badge}>
          {task.status}
        </Badge>
        <Text size="xs" c="dimmed">
          {task.percent}%
        </Text>
      </Group>
      <Progress value={task.percent} size="xs" aria-label={`Progress of task ${task.id}`} />
      {task.stage && (
        <Text size="xs" c="dimmed" truncate maw={180}>
          {task.stage}
        </Text>
      )}
    </Stack>
  );
}
