// The settings logs page: which listings it shows, their columns, and how a
// listed row's cells read. The listing route gives each row's other columns
// under `extra` by their column names, and its date as RFC 3339 text.

import type { AuditLogEntry, LogEntry, LogType } from "../api/types";
import { formatTime } from "../tasks/model";

export interface LogColumn {
  key: string;
  label: string;
  // A column of Unix seconds, shown as a date.
  unix?: boolean;
  mono?: boolean;
}

export interface LogKind {
  type: LogType;
  label: string;
  what: string;
  empty: string;
  columns: readonly LogColumn[];
}

export const LOG_KINDS: readonly LogKind[] = [
  {
    type: "login",
    label: "Logins",
    what: "the login log",
    empty: "Every sign-in to the panel is recorded here, with the account and the address it came from.",
    columns: [
      { key: "username", label: "Account" },
      { key: "level", label: "Level" },
      { key: "ip_address", label: "Address", mono: true },
      { key: "hostname", label: "Host name" },
    ],
  },
  {
    type: "action",
    label: "VM actions",
    what: "the VM action log",
    empty: "Actions on VMs and containers (start, stop, reinstall, settings) are recorded here.",
    columns: [
      { key: "username", label: "Account" },
      { key: "object", label: "Object" },
      { key: "action", label: "Action" },
      { key: "task_id", label: "Task" },
      { key: "error", label: "Error" },
    ],
  },
  {
    type: "alerts",
    label: "Alerts",
    what: "the alerts",
    empty: "Disk health warnings of the nodes' SMART checks are recorded here.",
    columns: [
      { key: "node", label: "Node" },
      { key: "message", label: "Message" },
      { key: "updated", label: "Last seen", unix: true },
    ],
  },
  {
    type: "task",
    label: "Tasks",
    what: "the task log",
    empty: "Every task the panel ran on a node is recorded here.",
    columns: [
      { key: "description", label: "Task" },
      { key: "status", label: "Status" },
      { key: "node", label: "Node" },
      { key: "owner", label: "Owner" },
      { key: "admin", label: "Started by" },
      { key: "finished", label: "Finished", unix: true },
    ],
  },
];

export function logKind(type: string | null): LogKind {
  return LOG_KINDS.find((k) => k.type === type) ?? LOG_KINDS[0]!;
}

// A cell as text: numbers as they are (dates for columns of Unix seconds,
// a dash for 0), missing and null values empty.
export function logCell(e: LogEntry, c: LogColumn): string {
  const v = e.extra[c.key];
  if (v === null || v === undefined) return "";
  if (c.unix) return typeof v === "number" ? formatTime(v) : String(v);
  if (typeof v === "object") return JSON.stringify(v);
  return String(v);
}

// The listed date, in the reader's own zone; the text as it came when the
// browser cannot read it, a dash when there is none.
export function logTime(t: string | undefined): string {
  if (!t) return "—";
  const n = Date.parse(t);
  return Number.isFinite(n) ? new Date(n).toLocaleString() : t;
}

// The audit log answers the zero time for a row without a date.
export function auditTime(e: AuditLogEntry): string {
  const n = Date.parse(e.time);
  return Number.isFinite(n) && n > 0 ? new Date(n).toLocaleString() : "—";
}

// A page number from the address: whole numbers from 1; anything else is 1.
export function pageParam(raw: string | null): number {
  const n = Number(raw);
  return Number.isSafeInteger(n) && n >= 1 ? n : 1;
}

export function pageCount(total: number, limit: number): number {
  return Math.max(1, Math.ceil(total / limit));
}
