// Figures and checks of the VM usage bars, the VM's audit log, traffic
// percentiles, throttles and CPU pins, kept pure so that they are tested
// without a browser. The routes check everything again.

import type { P95Row, VMBandwidthP95, VMUsage } from "../api/vm-types";
import { bytesText } from "./fleet";

export interface UsageBar {
  label: string;
  // Percent of the plan's limit; may pass 100, the bar stops there.
  value: number;
  // The figure behind the share, where it says more than the share.
  detail?: string;
}

// Whether a plan's traffic allowance text names a limit, read as the usage
// route reads it: empty, "0" and "unlimited" (any case) are none, a number
// with or without a unit is one.
export function hasTrafficLimit(planBandwidth: string): boolean {
  const t = planBandwidth.trim().toUpperCase();
  if (t === "" || t === "0" || t === "UNLIMITED") return false;
  const n = Number(t.replace(/(TB|GB|MB)$/, "").trim());
  return Number.isFinite(n) && n > 0;
}

// The bars of one VM in the list: processor, memory, disk and this month's
// traffic against the plan; the network rates against the port speed only
// when the plan names one (the route then answers a share above 0).
export function usageBars(u: VMUsage, planBandwidth: string): UsageBar[] {
  const bars: UsageBar[] = [
    { label: "CPU", value: u.cpu_usage },
    { label: "Memory", value: u.ram_usage },
    { label: "Disk", value: u.disk_usage },
  ];
  if (hasTrafficLimit(planBandwidth)) bars.push({ label: "Traffic", value: u.bw_usage, detail: `${u.bw_used > 0 ? bytesText(u.bw_used) : "nothing"} this month` });
  if (u.net_rx_usage > 0 || u.net_tx_usage > 0) bars.push({ label: "Network", value: Math.max(u.net_rx_usage, u.net_tx_usage) });
  return bars;
}

// Shown beside a bar: whole percents, a tenth below 10.
export function shareText(v: number): string {
  if (!Number.isFinite(v) || v <= 0) return "0%";
  return v < 10 ? `${v.toFixed(1)}%` : `${Math.round(v)}%`;
}

export function meterColor(v: number): string {
  return v >= 90 ? "red" : v >= 70 ? "orange" : "blue";
}

// A calendar date as the audit-log route takes it: YYYY-MM-DD of a day that
// exists.
export function dateError(text: string): string | null {
  if (text === "") return null;
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text);
  if (!m) return "A date as YYYY-MM-DD";
  const [y, mo, d] = [Number(m[1]), Number(m[2]), Number(m[3])];
  const t = new Date(Date.UTC(y, mo - 1, d));
  if (t.getUTCFullYear() !== y || t.getUTCMonth() !== mo - 1 || t.getUTCDate() !== d) return "No such day";
  return null;
}

export function auditRangeErrors(start: string, end: string): { start?: string; end?: string } {
  const e: { start?: string; end?: string } = {};
  const s = dateError(start);
  const n = dateError(end);
  if (s) e.start = s;
  if (n) e.end = n;
  // Same-length dates in one form compare as text.
  if (!s && !n && start !== "" && end !== "" && end < start) e.end = "The end lies before the start";
  return e;
}

// "202603" as "March 2026"; anything else as it came.
export function monthText(month: string): string {
  const m = /^(\d{4})(\d{2})$/.exec(month);
  if (!m || Number(m[2]) < 1 || Number(m[2]) > 12) return month;
  return new Date(Date.UTC(Number(m[1]), Number(m[2]) - 1, 1)).toLocaleString("en", { month: "long", year: "numeric", timeZone: "UTC" });
}

export function mbpsText(v: number): string {
  if (!Number.isFinite(v) || v <= 0) return "0 Mbit/s";
  return `${v < 10 ? v.toFixed(2) : v < 100 ? v.toFixed(1) : Math.round(v)} Mbit/s`;
}

// A throttle in Mbit/s: empty lifts it, otherwise a whole number above 0.
export function throttleError(text: string): string | null {
  const t = text.trim();
  if (t === "") return null;
  if (!/^\d+$/.test(t) || Number(t) < 1) return "A whole number of Mbit/s above 0, or empty for none";
  return null;
}

// The processors a VM's process may be pinned to.
export function cpuChoices(cores: number): string[] {
  return Array.from({ length: Math.max(0, Math.floor(cores)) }, (_, i) => String(i));
}

// The description the node action gives the task it queues (it answers
// only "ok"), so the view can find the task and open its log.
export function pinTaskDescription(kind: "cpu-pin" | "cpu-reset", vm: string): string {
  return `${kind === "cpu-pin" ? "CPU Pin" : "CPU Reset"} ${vm}`;
}

// The months to show, newest first: the current month (still moving) on top,
// then the stored months without it, should the history hold it already.
export function p95Rows(d: VMBandwidthP95): (P95Row & { now: boolean })[] {
  const rows = d.current ? [{ ...d.current, now: true }] : [];
  for (const h of d.history) if (h.month !== d.current?.month) rows.push({ ...h, now: false });
  return rows;
}

// A bar's share of the busiest month shown.
export function p95Share(v: number, rows: readonly P95Row[]): number {
  const top = Math.max(0, ...rows.map((r) => r.p95_total_mbps));
  return top > 0 ? Math.min(100, (Math.max(0, v) / top) * 100) : 0;
}
