import { Badge, Card, Group, Progress, SimpleGrid, Skeleton, Stack, Text, Title, UnstyledButton } from "@mantine/core";
import { useQuery } from "@tanstack/react-query";
import { Link } from "react-router";
import { api } from "../api/client";
import { canFollowTaskStream, ROLE_LABEL } from "../api/roles";
import { ErrorState } from "../components/states";
import { useLiveTasks } from "../events/live";
import { useAccount } from "../query/session";
import { useTaskPage } from "../query/tasks";
import { formatTime, isLive, overlay, statusColor, type TaskView } from "../tasks/model";
import { useTaskWindow } from "../tasks/window";
import classes from "./dashboard.module.css";
import { DashboardGraphs } from "./dashboard-graphs";
import { ActionLog, DashboardCounts, useActivityRefresh } from "./dashboard-activity";

const RECENT = 8;

export default function DashboardView() {
  const { user, role } = useAccount();
  useActivityRefresh();
  const streamed = canFollowTaskStream(role);
  const recent = useTaskPage(RECENT, 0, streamed ? false : 10_000);
  const liveTasks = useLiveTasks();
  const version = useQuery({ queryKey: ["version"], queryFn: () => api.version(), staleTime: 300_000 });
  const rows = (recent.data?.rows ?? []).map((r) => overlay(r, liveTasks.find((t) => t.id === r.id)));
  const running = rows.filter((t) => isLive(t.status));

  return (
    <Stack gap="lg">
      <div>
        <Title order={1} size="h3">
          Dashboard
        </Title>
        <Text size="sm" c="dimmed">
          Signed in as {user.username} ({ROLE_LABEL[role]})
        </Text>
      </div>
      {/* The counts and the action log are the administrators' overview. */}
      {role === "admin" && <DashboardCounts />}
      <SimpleGrid cols={{ base: 1, md: 2 }} spacing="md">
        <Card withBorder padding="md" radius="md">
          <Group justify="space-between" mb="xs">
            <Text fw={600}>Running now</Text>
            <Badge variant="light" color={running.length ? "blue" : "gray"}>
              {running.length}
            </Badge>
          </Group>
          {recent.isPending ? (
            <Skeleton height={60} />
          ) : running.length === 0 ? (
            <Text size="sm" c="dimmed">
              No task is running. Started tasks show their progress here.
            </Text>
          ) : (
            <Stack gap="sm">
              {running.map((t) => (
                <TaskLine key={t.id} task={t} showProgress />
              ))}
            </Stack>
          )}
        </Card>
        <Card withBorder padding="md" radius="md">
          <Group justify="space-between" mb="xs">
            <Text fw={600}>Recent tasks</Text>
            <Text component={Link} to="/tasks" size="sm" className={classes.link}>
              All tasks
            </Text>
          </Group>
          {recent.isPending ? (
            <Stack gap={6}>
              {Array.from({ length: 4 }, (_, i) => (
                <Skeleton key={i} height={18} />
              ))}
            </Stack>
          ) : recent.isError ? (
            <ErrorState error={recent.error} what="the recent tasks" onRetry={() => void recent.refetch()} />
          ) : rows.length === 0 ? (
            <Text size="sm" c="dimmed">
              No tasks yet.
            </Text>
          ) : (
            <Stack gap={4}>
              {rows.map((t) => (
                <TaskLine key={t.id} task={t} />
              ))}
            </Stack>
          )}
        </Card>
      </SimpleGrid>
      {role === "admin" && <ActionLog />}
      {/* The graph routes answer administrators only. */}
      {role === "admin" && <DashboardGraphs />}
      <Text size="xs" c="dimmed">
        {version.data
          ? `Panel ${version.data.version} · ${version.data.channel} channel`
          : version.isError
            ? "The panel version is not available."
            : "\u00a0"}
      </Text>
    </Stack>
  );
}

function TaskLine({ task, showProgress }: { task: TaskView; showProgress?: boolean }) {
  const { open } = useTaskWindow();
  return (
    <UnstyledButton onClick={() => open(task.id)} className={classes.taskLine} aria-label={`Open the log of task ${task.id}: ${task.description}`}>
      <Group justify="space-between" wrap="nowrap" gap="xs">
        <Text size="sm" truncate>
          {task.description}
        </Text>
        <Badge size="sm" variant="light" color={statusColor(task.status)}>
          {task.status}
        </Badge>
      </Group>
      {showProgress ? (
        <>
          <Progress value={task.percent} size="xs" mt={4} aria-label={`Progress of task ${task.id}`} />
          <Text size="xs" c="dimmed">
            {task.stage || task.status} · {task.percent}%
          </Text>
        </>
      ) : (
        <Text size="xs" c="dimmed">
          {task.node ? `${task.node} · ` : ""}
          {formatTime(task.started)}
        </Text>
      )}
    </UnstyledButton>
  );
}
