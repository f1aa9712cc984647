// Form logic and figures of the node, syslog and template views, kept pure so
// that it is tested without a browser.

import type { LogEntry, NodeCreateRequest, NodeStats, SyslogRecord } from "../api/types";

export interface NodeForm {
  hostname: string;
  ip_address: string;
  ssh_port: string;
  pool: string;
}

export const EMPTY_NODE_FORM: NodeForm = { hostname: "", ip_address: "", ssh_port: "22", pool: "" };

export type NodeFormErrors = Partial<Record<keyof NodeForm, string>>;

const LABEL = /^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$/;

export function hostnameError(raw: string): string | null {
  const h = raw.trim().toLowerCase();
  if (h === "") return "Enter the node's host name";
  if (h.length > 253) return "At most 253 characters";
  if (!h.split(".").every((l) => LABEL.test(l))) return "Letters, digits, hyphens and dots; no label starts or ends with a hyphen";
  return null;
}

export function ipv4Error(raw: string): string | null {
  const s = raw.trim();
  if (s === "") return "Enter the node's IPv4 address";
  const parts = s.split(".");
  const ok = parts.length === 4 && parts.every((p) => /^(0|[1-9][0-9]{0,2})$/.test(p) && Number(p) <= 255);
  return ok ? null : "Not an IPv4 address (such as 192.0.2.10)";
}

export function portError(raw: string): string | null {
  const s = raw.trim();
  if (s === "") return null;
  if (!/^[0-9]+$/.test(s) || Number(s) < 1 || Number(s) > 65535) return "A port from 1 to 65535";
  return null;
}

export function nodeFormErrors(f: NodeForm): NodeFormErrors {
  const e: NodeFormErrors = {};
  const ip = ipv4Error(f.ip_address);
  if (ip) e.ip_address = ip;
  const h = hostnameError(f.hostname);
  if (h) e.hostname = h;
  const p = portError(f.ssh_port);
  if (p) e.ssh_port = p;
  return e;
}

// The registration as the route reads it: an empty port is 0 (the route's 22).
export function nodeCreateBody(f: NodeForm): NodeCreateRequest {
  const port = f.ssh_port.trim();
  return { hostname: f.hostname.trim().toLowerCase(), ip_address: f.ip_address.trim(), ssh_port: port === "" ? 0 : Number(port), pool: f.pool.trim() };
}

// Where a node is in its life, from its row's `installed`: 0 never
// installed, 1 registered and waiting for its monitor, else set up.
export type NodeStage = "not-installed" | "registered" | "installed";

export function nodeStage(installed: number): NodeStage {
  if (installed === 0) return "not-installed";
  if (installed === 1) return "registered";
  return "installed";
}

// Whether the node's first-time set-up has run: its monitor started and
// gave it a statistics token.
export function setUp(n: { installed: number; [key: string]: unknown }): boolean {
  return nodeStage(n.installed) === "installed" && typeof n["stats_token"] === "string" && n["stats_token"] !== "";
}

export function nodeReachable(n: { ssh_status: number; down_since: number }): boolean {
  return n.ssh_status === 1 && n.down_since === 0;
}

// The figures of a "server_stats" event, or null when it is not one.
export function statsOf(data: unknown): (NodeStats & { hostname: string }) | null {
  if (typeof data !== "object" || data === null) return null;
  const o = data as Record<string, unknown>;
  if (typeof o["hostname"] !== "string") return null;
  const num = (k: string) => (typeof o[k] === "number" ? (o[k] as number) : 0);
  return {
    hostname: o["hostname"],
    cpu_user: num("cpu_user"),
    cpu_sys: num("cpu_sys"),
    cpu_steal: num("cpu_steal"),
    ram_used: num("ram_used"),
    ram_buffers: num("ram_buffers"),
    lvm_data: num("lvm_data"),
    lvm_meta: num("lvm_meta"),
  };
}

export function percent(v: number): string {
  if (!Number.isFinite(v)) return "—";
  return `${Math.min(100, Math.max(0, v)).toFixed(1)} %`;
}

// A size given in MiB, in IEC units.
export function mibText(raw: string | number): string {
  const n = typeof raw === "number" ? raw : Number(raw);
  if (!Number.isFinite(n) || n <= 0) return "—";
  const units = ["MiB", "GiB", "TiB", "PiB"];
  let v = n;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return `${v >= 100 || i === 0 ? Math.round(v) : v.toFixed(1)} ${units[i]}`;
}

export function bytesText(n: number): string {
  if (!Number.isFinite(n) || n <= 0) return "—";
  return mibText(n / (1024 * 1024));
}

export function uptimeText(seconds: number): string {
  if (!Number.isFinite(seconds) || seconds <= 0) return "—";
  const d = Math.floor(seconds / 86400);
  const h = Math.floor((seconds % 86400) / 3600);
  const m = Math.floor((seconds % 3600) / 60);
  if (d > 0) return `${d} d ${h} h`;
  if (h > 0) return `${h} h ${m} min`;
  return `${m} min`;
}

// Syslog severities by number, as the records carry them.
export const SEVERITIES = ["emergency", "alert", "critical", "error", "warning", "notice", "info", "debug"] as const;

export function severityName(n: unknown): string {
  return typeof n === "number" && n >= 0 && n < SEVERITIES.length ? SEVERITIES[n]! : String(n ?? "");
}

export function severityColor(n: unknown): string {
  if (typeof n !== "number") return "gray";
  if (n <= 3) return "red";
  if (n === 4) return "orange";
  if (n <= 6) return "blue";
  return "gray";
}

export interface SyslogLine {
  key: string;
  time: string;
  hostname: string;
  severity: number;
  subsystem: string;
  app: string;
  message: string;
  live: boolean;
}

function lineOf(r: Record<string, unknown>, time: string, live: boolean): SyslogLine {
  const text = (k: string) => (typeof r[k] === "string" ? (r[k] as string) : r[k] === undefined || r[k] === null ? "" : String(r[k]));
  return {
    key: `${time}\u0000${text("message")}`,
    time,
    hostname: text("hostname"),
    severity: typeof r["severity"] === "number" ? (r["severity"] as number) : 6,
    subsystem: text("subsystem"),
    app: text("app_name"),
    message: text("message"),
    live,
  };
}

// Records that arrived live (newest first) above the listed page; a record
// both streamed and listed with the same time text and message shows once.
export function mergeSyslog(live: readonly SyslogRecord[], listed: readonly LogEntry[]): SyslogLine[] {
  const out: SyslogLine[] = [];
  const seen = new Set<string>();
  for (const r of live) {
    const l = lineOf(r as unknown as Record<string, unknown>, r.time, true);
    if (seen.has(l.key)) continue;
    seen.add(l.key);
    out.push(l);
  }
  for (const e of listed) {
    const l = lineOf(e.extra, e.time ?? "", false);
    if (seen.has(l.key)) continue;
    seen.add(l.key);
    out.push(l);
  }
  return out;
}

export function isSyslogRecord(v: unknown): v is SyslogRecord {
  if (typeof v !== "object" || v === null) return false;
  const o = v as Record<string, unknown>;
  return typeof o["time"] === "string" && typeof o["message"] === "string" && typeof o["hostname"] === "string";
}

// A record's time as the browser reads it; the raw text when it cannot.
export function syslogTimeText(t: string): string {
  if (t === "") return "";
  const n = /^[0-9]+$/.test(t) ? Number(t) * 1000 : Date.parse(t);
  return Number.isFinite(n) ? new Date(n).toLocaleString() : t;
}

// Whether a live record passes the filters the list was asked with.
export function syslogMatches(r: SyslogRecord, f: { hostname?: string; subsystem?: string; severity?: number; search?: string }): boolean {
  if (f.hostname && r.hostname !== f.hostname) return false;
  if (f.subsystem && r.subsystem !== f.subsystem) return false;
  if (f.severity && f.severity > 0 && r.severity > f.severity) return false;
  if (f.search && f.search.trim() !== "" && !r.message.toLowerCase().includes(f.search.trim().toLowerCase())) return false;
  return true;
}
