// Form logic and figures of the container views, kept pure so that it is
// tested without a browser.

import type { BatchRow, ContainerHistory, ContainerStats, Inspection, NewRegistry, VolumeSpec } from "../api/containers";
import type { GraphSeries } from "../api/types";

// The batch route's rule for a name; creation accepts the same letters.
const CONTAINER_NAME = /^[a-z0-9][a-z0-9-]{0,62}$/;
// The node side's rules for a volume's name and mount path.
const VOLUME_NAME = /^[a-z0-9](?:-?[a-z0-9]){0,31}$/;
const MOUNT_PATH = /^\/[A-Za-z0-9_-]+(?:\/[A-Za-z0-9_-]+)*$/;
const GIB = 1024 ** 3;
// What the routes give a volume that names no size.
export const DEFAULT_VOLUME_GIB = "10";

export function containerNameError(raw: string): string | null {
  const s = raw.trim();
  if (s === "") return "Enter a name";
  if (!CONTAINER_NAME.test(s)) return "Lower-case letters, digits and dashes, starting with a letter or digit, at most 63";
  return null;
}

export interface VolumeRow {
  name: string;
  path: string;
  sizeGiB: string;
}

export type VolumeRowErrors = Partial<Record<keyof VolumeRow, string>>;

export function volumeRowErrors(row: VolumeRow): VolumeRowErrors {
  const e: VolumeRowErrors = {};
  const name = row.name.trim();
  if (name === "") e.name = "Enter a name";
  else if (!VOLUME_NAME.test(name)) e.name = "Lower-case letters and digits, single dashes between them, at most 32";
  const path = row.path.trim();
  if (path === "") e.path = "Enter the path inside the container";
  else if (!MOUNT_PATH.test(path)) e.path = "An absolute path such as /var/lib/data: letters, digits, _ and -, no ..";
  const size = row.sizeGiB.trim();
  if (size !== "" && !(/^[0-9]+(\.[0-9]+)?$/.test(size) && Number(size) > 0)) e.sizeGiB = "A size in GiB above 0";
  return e;
}

// Every row's errors, plus a name used twice (the route refuses the list).
export function volumeListErrors(rows: VolumeRow[]): VolumeRowErrors[] {
  const seen = new Set<string>();
  return rows.map((r) => {
    const e = volumeRowErrors(r);
    const n = r.name.trim();
    if (!e.name && seen.has(n)) e.name = "Used twice";
    seen.add(n);
    return e;
  });
}

export function hasErrors(e: object | object[]): boolean {
  return Array.isArray(e) ? e.some((x) => Object.keys(x).length > 0) : Object.keys(e).length > 0;
}

// The rows as the routes read them: an empty size is the routes' default.
export function volumeSpecs(rows: VolumeRow[]): VolumeSpec[] {
  return rows.map((r) => {
    const size = r.sizeGiB.trim();
    return { name: r.name.trim(), container_path: r.path.trim(), size_bytes: size === "" ? 0 : Math.round(Number(size) * GIB) };
  });
}

// The volumes an inspection suggests, as rows the form can still change;
// a path already among the rows is not offered twice.
export function suggestedRows(i: Inspection, current: VolumeRow[]): VolumeRow[] {
  const paths = new Set(current.map((r) => r.path.trim()));
  return (i.suggested_volumes ?? []).filter((v) => !paths.has(v.path)).map((v) => ({ name: v.name, path: v.path, sizeGiB: DEFAULT_VOLUME_GIB }));
}

export function registryErrors(r: NewRegistry): Partial<Record<keyof NewRegistry, string>> {
  const e: Partial<Record<keyof NewRegistry, string>> = {};
  const name = r.name.trim();
  if (name === "") e.name = "Enter a name";
  else if (!/^[A-Za-z0-9_.-]+$/.test(name) || name.startsWith("-")) e.name = "Letters, digits, dots, dashes and underscores; no leading dash";
  if (r.url.trim() === "") e.url = "Enter the registry's address";
  if (r.password !== "" && r.username.trim() === "") e.username = "A password needs a user name";
  return e;
}

export interface BatchOutcome {
  done: string[];
  failed: { name: string; message: string }[];
  taskIds: number[];
}

export function batchOutcome(rows: BatchRow[]): BatchOutcome {
  const out: BatchOutcome = { done: [], failed: [], taskIds: [] };
  for (const r of rows) {
    if (r.status === "ok") {
      out.done.push(r.name);
      if (r.task_id) out.taskIds.push(r.task_id);
    } else {
      out.failed.push({ name: r.name, message: r.message || r.code || "failed" });
    }
  }
  return out;
}

// The figures of a "container_stats" event for that container, or null.
export function containerStatsOf(data: unknown, name: string): ContainerStats | null {
  if (typeof data !== "object" || data === null) return null;
  const o = data as Record<string, unknown>;
  if (o["vm"] !== undefined && o["vm"] !== name) return null;
  const n = (k: string) => (typeof o[k] === "number" && Number.isFinite(o[k]) ? (o[k] as number) : 0);
  if (typeof o["cpu"] !== "number") return null;
  return {
    cpu: n("cpu"),
    ram: n("ram"),
    bw_rx: n("bwRX"),
    bw_tx: n("bwTX"),
    pps_rx: n("ppsRX"),
    pps_tx: n("ppsTX"),
    disk_r: n("diskR"),
    disk_w: n("diskW"),
    iops_r: n("iopsR"),
    iops_w: n("iopsW"),
  };
}

const BUCKET = 300;

// The detail's history (five-minute buckets, oldest first, the last one
// ending now) as graph series.
export function historySeries(h: ContainerHistory, now: number): Record<"cpu" | "ram" | "iops" | "bw", GraphSeries[]> {
  const end = Math.floor(now / BUCKET) * BUCKET;
  const series = (label: string, values: number[]): GraphSeries[] => [
    { label, points: values.map((v, i) => ({ t: new Date((end - (values.length - 1 - i) * BUCKET) * 1000).toISOString(), v })) },
  ];
  return {
    cpu: series("CPU", h.cpu_history ?? []),
    ram: series("Memory", h.ram_history ?? []),
    iops: series("Disk operations", h.iops_history ?? []),
    bw: series("Bandwidth", h.bw_history ?? []),
  };
}

// A byte count in IEC units (zero shows as "0 B", unlike a size).
export function iecBytes(n: number): string {
  if (!Number.isFinite(n) || n < 0) return "—";
  const units = ["B", "KiB", "MiB", "GiB", "TiB", "PiB"];
  let v = n;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return `${i === 0 ? v.toFixed(0) : v.toFixed(1)} ${units[i]}`;
}

export function gibText(bytes: number): string {
  return bytes <= 0 ? "no limit" : iecBytes(bytes);
}

// The lifecycle actions a container in that state offers.
export function actionsFor(status: string): ("start" | "stop" | "restart")[] {
  switch (status) {
    case "running":
      return ["stop", "restart"];
    case "stopped":
      return ["start"];
    default:
      return ["start", "stop", "restart"];
  }
}
