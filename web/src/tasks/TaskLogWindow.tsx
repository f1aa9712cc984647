import { Alert, Badge, Box, Button, Group, Modal, Progress, ScrollArea, Skeleton, Stack, Text } from "@mantine/core";
import { useMediaQuery } from "@mantine/hooks";
import { ArrowDownToLine, Ban } from "lucide-react";
import { useCallback, useEffect, useLayoutEffect, useReducer, useRef, useState } from "react";
import { canFollowTaskStream } from "../api/roles";
import { errorMessage } from "../api/envelope";
import type { TaskOutputLine } from "../api/types";
import { useLiveTask } from "../events/live";
import { EventStream, taskStreamURL, type StreamState } from "../events/stream";
import { useAccount } from "../query/session";
import { useCancelTask, useTaskLog } from "../query/tasks";
import { ErrorState } from "../components/states";
import { LogFollower, parseLine, splitLog, stageOf } from "./log";
import { formatTime, isLive, overlay, statusColor } from "./model";
import classes from "./TaskLogWindow.module.css";

function isOutputLine(v: unknown): v is TaskOutputLine {
  return typeof v === "object" && v !== null && typeof (v as TaskOutputLine).task_id === "number" && typeof (v as TaskOutputLine).line === "string";
}

export function TaskLogWindow({ taskId, onClose }: { taskId: number; onClose: () => void }) {
  const phone = useMediaQuery("(max-width: 48em)");
  return (
    <Modal
      opened
      onClose={onClose}
      size="xl"
      fullScreen={phone ?? false}
      title={<Text fw={600}>Task #{taskId}</Text>}
      aria-label={`Log of task ${taskId}`}
      classNames={{ body: classes.body }}
    >
      <TaskLog key={taskId} taskId={taskId} />
    </Modal>
  );
}

function TaskLog({ taskId }: { taskId: number }) {
  const { role } = useAccount();
  const streamed = canFollowTaskStream(role);
  const live = useLiveTask(taskId);
  const log = useTaskLog(taskId, !streamed);
  const task = log.data ? overlay(log.data.task, live) : undefined;
  const running = task ? isLive(task.status) : false;

  const follower = useRef(new LogFollower());
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const [stream, setStream] = useState<StreamState>("stopped");

  useEffect(() => {
    if (!log.data) return;
    follower.current.reset(splitLog(log.data.content));
    redraw();
  }, [log.data]);

  // Follow the task's lines while it runs; the list and the header follow the
  // task stream of the layout.
  const loaded = log.data !== undefined;
  useEffect(() => {
    if (!streamed || !running || !loaded) return;
    let frame = 0;
    const s = new EventStream({
      url: taskStreamURL(taskId),
      onConnected: () => follower.current.restart(),
      onMessage: (m) => {
        if (m.event !== "task_output" || !isOutputLine(m.data) || m.data.task_id !== taskId) return;
        if (follower.current.accept(m.data.line) && !frame) {
          frame = requestAnimationFrame(() => {
            frame = 0;
            redraw();
          });
        }
      },
      onState: setStream,
    });
    s.start();
    return () => {
      s.stop();
      if (frame) cancelAnimationFrame(frame);
    };
  }, [streamed, running, loaded, taskId]);

  if (log.isPending) {
    return (
      <Stack gap="xs" role="status" aria-busy="true" aria-label="Loading the task log">
        <Skeleton height={20} width="60%" />
        <Skeleton height={8} />
        <Skeleton height={260} />
      </Stack>
    );
  }
  if (log.isError || !task || !log.data) {
    return <ErrorState error={log.error} what="this task" onRetry={() => void log.refetch()} />;
  }
  return (
    <Stack gap="sm">
      <TaskHeader task={task} following={streamed ? stream : running ? "polling" : "stopped"} />
      <LogLines lines={follower.current.all} exists={log.data.exists || follower.current.all.length > 0} running={running} />
    </Stack>
  );
}

function TaskHeader({ task, following }: { task: ReturnType<typeof overlay>; following: StreamState | "polling" }) {
  const running = isLive(task.status);
  const cancel = useCancelTask();
  const [confirming, setConfirming] = useState(false);
  return (
    <Stack gap={6}>
      <Group justify="space-between" wrap="wrap" gap="xs">
        <Group gap="xs" wrap="wrap">
          <Text fw={600} data-testid="task-description">
            {task.description}
          </Text>
          <Badge color={statusColor(task.status)} variant="light" data-testid="task-status">
            {task.status}
          </Badge>
        </Group>
        {running && !confirming && (
          <Button size="xs" variant="default" color="red" leftSection={<Ban size={14} aria-hidden />} onClick={() => setConfirming(true)}>
            Cancel task
          </Button>
        )}
      </Group>
      <Text size="xs" c="dimmed">
        {task.node && <>Node {task.node} · </>}
        {task.owner && <>Owner {task.owner} · </>}
        Started {formatTime(task.started)}
        {task.finished ? <> · Finished {formatTime(task.finished)}</> : null}
      </Text>
      {confirming && (
        <Alert color="red" variant="light" title={`Cancel task #${task.id} "${task.description}"?`}>
          <Text size="sm">The script on the node is stopped at once. This cannot be undone.</Text>
          <Group mt="xs" gap="xs">
            <Button
              size="xs"
              color="red"
              loading={cancel.isPending}
              onClick={() => cancel.mutate(task.id, { onSuccess: () => setConfirming(false) })}
              data-autofocus
            >
              Cancel the task
            </Button>
            <Button size="xs" variant="default" onClick={() => setConfirming(false)}>
              Keep it running
            </Button>
          </Group>
        </Alert>
      )}
      {cancel.isError && (
        <Text size="sm" c="red" role="alert">
          {errorMessage(cancel.error)}
        </Text>
      )}
      {running && (
        <Box>
          <Group justify="space-between" gap="xs">
            <Text size="xs" data-testid="task-stage">
              {task.stage || (task.status === "In Progress" ? "Running" : task.status)}
            </Text>
            <Text size="xs" c="dimmed">
              {task.percent}% · {following === "open" ? "following live" : following === "polling" ? "refreshing every 2 s" : "reconnecting…"}
            </Text>
          </Group>
          <Progress value={task.percent} size="sm" animated aria-label="Task progress" />
        </Box>
      )}
    </Stack>
  );
}

function LogLines({ lines, exists, running }: { lines: readonly string[]; exists: boolean; running: boolean }) {
  const viewport = useRef<HTMLDivElement>(null);
  const [stick, setStick] = useState(true);
  const onScroll = useCallback(() => {
    const v = viewport.current;
    if (!v) return;
    setStick(v.scrollHeight - v.scrollTop - v.clientHeight < 32);
  }, []);
  useLayoutEffect(() => {
    const v = viewport.current;
    if (v && stick) v.scrollTop = v.scrollHeight;
  }, [lines.length, stick]);

  if (!exists && lines.length === 0) {
    return (
      <Text size="sm" c="dimmed" className={classes.empty}>
        {running ? "Waiting for the first output line…" : "This task left no log."}
      </Text>
    );
  }
  return (
    <Box pos="relative">
      <ScrollArea.Autosize mah="60vh" viewportRef={viewport} onScrollPositionChange={onScroll} type="auto" className={classes.log}>
        <pre className={classes.pre} data-testid="task-log" tabIndex={0} aria-label="Task output">
          {lines.map((line, i) => {
            const stage = stageOf(line);
            if (stage !== null) {
              return (
                <span key={i} className={classes.stage}>
                  {"▸ " + stage + "\n"}
                </span>
              );
            }
            return (
              <span key={i}>
                {parseLine(line).map((seg, j) => (
                  <span key={j} className={classes[seg.tone]}>
                    {seg.text}
                  </span>
                ))}
                {"\n"}
              </span>
            );
          })}
        </pre>
      </ScrollArea.Autosize>
      {!stick && (
        <Button
          size="xs"
          variant="filled"
          className={classes.jump}
          leftSection={<ArrowDownToLine size={14} aria-hidden />}
          onClick={() => setStick(true)}
        >
          Follow output
        </Button>
      )}
    </Box>
  );
}
