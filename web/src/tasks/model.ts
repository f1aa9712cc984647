// Task records as the views show them: the row of the task routes, with the
// engine's live progress laid over it while the task runs.

import type { LiveTask, TaskRow } from "../api/types";

export const LIVE_STATUSES = new Set(["Scheduled", "Pending", "In Progress"]);

export function isLive(status: string): boolean {
  return LIVE_STATUSES.has(status);
}

export interface TaskView extends TaskRow {
  stage: string;
}

// The engine keeps its figure within 0..100; a record from elsewhere (an
// older panel, a hand-made notification) is read the same way.
export function shownPercent(p: number): number {
  if (!Number.isFinite(p)) return 0;
  return Math.min(100, Math.max(0, Math.round(p)));
}

export function fromLive(t: LiveTask): TaskView {
  return {
    id: t.id,
    description: t.desc,
    percent: shownPercent(t.percent),
    status: t.status,
    started: t.started,
    finished: t.finished,
    nonblocking: false,
    admin: t.admin,
    owner: t.owner,
    task_type: t.type,
    node: t.server,
    vm: "",
    stage: t.stage,
  };
}

// The row holds percent 0 until the task ends; the live record is newer while
// the row still says the task runs. Once the row is final it wins.
export function overlay(row: TaskRow, live: LiveTask | undefined): TaskView {
  if (!live || live.id !== row.id || !isLive(row.status)) return { ...row, stage: "" };
  return {
    ...row,
    status: live.status,
    percent: shownPercent(live.percent),
    finished: live.finished,
    started: row.started || live.started,
    stage: live.stage,
  };
}

export function statusColor(status: string): string {
  switch (status) {
    case "Complete":
      return "teal";
    case "Failed":
      return "red";
    case "Cancelled":
      return "gray";
    case "In Progress":
      return "blue";
    default:
      return "orange";
  }
}

export function formatTime(unix: number): string {
  if (!unix) return "—";
  return new Date(unix * 1000).toLocaleString();
}

export function formatDuration(start: number, end: number, now: number): string {
  if (!start) return "—";
  const secs = Math.max(0, (end || now) - start);
  if (secs < 60) return `${secs}s`;
  const m = Math.floor(secs / 60);
  if (m < 60) return `${m}m ${secs % 60}s`;
  return `${Math.floor(m / 60)}h ${m % 60}m`;
}

export function isLiveTask(v: unknown): v is LiveTask {
  if (typeof v !== "object" || v === null) return false;
  const o = v as Record<string, unknown>;
  return typeof o["id"] === "number" && typeof o["status"] === "string" && typeof o["desc"] === "string";
}
