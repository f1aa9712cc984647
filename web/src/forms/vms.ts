// Form logic and figures of the VM, ISO and backup views, kept pure so that
// it is tested without a browser. The routes check everything again; these
// checks only spare a round trip and say what is wrong next to the field.

import type { Level } from "../api/types";
import type { VM, VMBatchResult, VMListQuery, VMLiveStats, VMStatusFilter } from "../api/vm-types";

// What a role may do with VMs, as the routes decide it: administrators and
// resellers own VMs (create, batch, suspend, plan, owner, more addresses and
// disks, kernel boot, notes and tags); a plain account or a VM's login only
// works its own VM; the ISO library's actions and the fleet's backup list are
// for administrators.
export interface VMAbilities {
  create: boolean;
  batch: boolean;
  manage: boolean;
  adminOnly: boolean;
}

export function vmAbilities(role: Level): VMAbilities {
  const manager = role === "admin" || role === "reseller";
  return { create: manager, batch: manager, manage: manager, adminOnly: role === "admin" };
}

export type VMState = "running" | "stopped" | "suspended" | "other";

export function vmState(vm: Pick<VM, "status" | "login_status">): VMState {
  if (vm.login_status === "suspended") return "suspended";
  if (vm.status === "running") return "running";
  if (vm.status === "stopped") return "stopped";
  return "other";
}

export const STATE_COLOR: Record<VMState, string> = { running: "green", stopped: "gray", suspended: "orange", other: "blue" };

// The power actions that make sense in a state; the route refuses the rest.
export function powerActions(state: VMState, status: string): ("start" | "stop" | "poweroff" | "reboot" | "reset")[] {
  if (state === "suspended") return [];
  if (status === "running") return ["stop", "poweroff", "reboot", "reset"];
  if (status === "stopped") return ["start"];
  // A VM between states (installing, migrating...) can still be forced off.
  return ["poweroff"];
}

export const VM_PAGE_SIZES = ["25", "50", "100", "200"];
const STATUSES: readonly VMStatusFilter[] = ["", "running", "stopped", "other"];
const SORTS = ["username", "hostname", "status", "node", "owner", "created_at"];

// The list's query from the address, so filters survive a reload and a link.
// The node and owner filters are an administrator's: the route holds anyone
// else to their own VMs, and an owner filter would only hide some of them.
export function vmListQuery(params: URLSearchParams, admin: boolean): VMListQuery {
  const limit = VM_PAGE_SIZES.includes(params.get("limit") ?? "") ? Number(params.get("limit")) : 50;
  const pageRaw = Number(params.get("page"));
  const page = Number.isSafeInteger(pageRaw) && pageRaw >= 1 ? pageRaw : 1;
  const raw = params.get("status") ?? "";
  const status = (STATUSES as readonly string[]).includes(raw) ? (raw as VMStatusFilter) : "";
  const sortBy = SORTS.includes(params.get("sort") ?? "") ? params.get("sort")! : "";
  const dir = params.get("dir") === "desc" ? "desc" : sortBy ? "asc" : "";
  const text = (k: string) => (params.get(k) ?? "").trim().slice(0, 64);
  return { limit, offset: (page - 1) * limit, status, node: admin ? text("node") : "", owner: admin ? text("owner") : "", search: text("q"), sort_by: sortBy, sort_dir: dir };
}

// ---- creation ----

export const CUSTOM_PLAN = "-custom-";
export const AUTOMATIC_NODE = "(Automatic)";
const MAX_NAME = 11;

export interface CreateVMForm {
  username: string;
  hostname: string;
  quantity: string;
  plan: string;
  memory: string;
  disk_quota: string;
  cpu_num: string;
  node: string;
  pool: string;
  template: string;
  password: string;
  email: string;
}

export const EMPTY_CREATE_FORM: CreateVMForm = {
  username: "",
  hostname: "",
  quantity: "1",
  plan: "",
  memory: "1024",
  disk_quota: "20",
  cpu_num: "1",
  node: "",
  pool: "",
  template: "",
  password: "",
  email: "",
};

export type CreateVMErrors = Partial<Record<keyof CreateVMForm, string>>;

const HOST_LABEL = /^[a-zA-Z0-9]([a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?$/;

export function vmHostnameError(raw: string): string | null {
  const h = raw.trim();
  if (h === "") return null;
  if (h.length > 253 || !h.split(".").every((l) => HOST_LABEL.test(l))) return "Labels of letters, digits and hyphens, separated by dots";
  return null;
}

export function vmPasswordError(p: string): string | null {
  if (p === "") return "Enter a password for the VM";
  if (p.length < 8) return "At least 8 characters";
  if (!/[A-Za-z]/.test(p) || !/[0-9]/.test(p) || !/[^A-Za-z0-9]/.test(p)) return "Letters, digits and at least one other character";
  return null;
}

function wholeNumber(raw: string): number | null {
  const s = raw.trim();
  return /^[0-9]+$/.test(s) ? Number(s) : null;
}

export function createVMErrors(f: CreateVMForm): CreateVMErrors {
  const e: CreateVMErrors = {};
  const quantity = wholeNumber(f.quantity);
  if (quantity === null || quantity < 1 || quantity > 50) e.quantity = "From 1 to 50";
  const name = f.username.trim();
  // A batch appends "_N" to the name, which must still fit.
  const limit = quantity !== null && quantity > 1 ? MAX_NAME - `_${quantity}`.length : MAX_NAME;
  if (name === "") e.username = "Enter the VM's name";
  else if (!/^[a-z]/.test(name)) e.username = "Starts with a lower-case letter";
  else if (!/^[a-z0-9_]+$/.test(name)) e.username = "Lower-case letters, digits and underscores";
  else if (name.length > limit) e.username = `At most ${limit} characters${limit < MAX_NAME ? ` for ${quantity} VMs` : ""}`;
  const host = vmHostnameError(f.hostname);
  if (host) e.hostname = host;
  if (f.plan === "") e.plan = "Choose a plan";
  if (f.plan === CUSTOM_PLAN) {
    const mem = wholeNumber(f.memory);
    if (mem === null || mem < 256) e.memory = "At least 256 MiB";
    const disk = wholeNumber(f.disk_quota);
    if (disk === null || disk < 1) e.disk_quota = "At least 1 GiB";
    const cpu = wholeNumber(f.cpu_num);
    if (cpu === null || cpu < 1) e.cpu_num = "At least 1";
  }
  if (f.node === "") e.node = "Choose a node";
  if (f.node === AUTOMATIC_NODE && f.pool === "") e.pool = "Automatic placement needs a server pool";
  const pw = vmPasswordError(f.password);
  if (pw) e.password = pw;
  if (f.email.trim() !== "" && !/^[^\s@]+@[^\s@]+$/.test(f.email.trim())) e.email = "Not an e-mail address";
  return e;
}

// The creation form as the route reads it: sizes only for a custom plan.
export function createVMBody(f: CreateVMForm): Record<string, string> {
  const body: Record<string, string> = {
    username: f.username.trim(),
    quantity: String(wholeNumber(f.quantity) ?? 1),
    plan: f.plan,
    node: f.node,
    type: "qemu",
    password: f.password,
  };
  if (f.plan === CUSTOM_PLAN) {
    body["memory"] = f.memory.trim();
    body["disk_quota"] = f.disk_quota.trim();
    body["cpu_num"] = f.cpu_num.trim();
  }
  if (f.node === AUTOMATIC_NODE) body["pool"] = f.pool;
  if (f.template !== "") body["template"] = f.template;
  if (f.hostname.trim() !== "") body["hostname"] = f.hostname.trim();
  if (f.email.trim() !== "") body["email"] = f.email.trim();
  return body;
}

// ---- settings ----

export function portForwardErrors(f: { protocol: string; port: string; dst: string }): { protocol?: string; port?: string; dst?: string } {
  const e: { protocol?: string; port?: string; dst?: string } = {};
  if (f.protocol !== "tcp" && f.protocol !== "udp") e.protocol = "TCP or UDP";
  for (const k of ["port", "dst"] as const) {
    const n = wholeNumber(f[k]);
    if (n === null || n < 1 || n > 65535) e[k] = "A port from 1 to 65535";
  }
  return e;
}

export function bootOrderError(order: string): string | null {
  return /^[cd]{1,3}$/.test(order) ? null : "One to three of c (disk) and d (CD)";
}

// Tags typed as one comma-separated line; the first bad one is named.
export function parseTags(text: string): { tags: string[]; error: string | null } {
  const pieces = text.split(",").map((t) => t.trim());
  if (pieces.length === 1 && pieces[0] === "") return { tags: [], error: null };
  if (pieces.length > 32) return { tags: [], error: "At most 32 tags" };
  const tags: string[] = [];
  for (const t of pieces) {
    if (t === "") return { tags: [], error: "An empty tag between two commas" };
    if (t.length > 64 || !/^[A-Za-z0-9 _.-]+$/.test(t)) return { tags: [], error: `“${t}”: letters, digits, space, underscore, dot and hyphen, at most 64` };
    if (!tags.includes(t)) tags.push(t);
  }
  return { tags, error: null };
}

// The images attached to a VM, as its row lists them.
export function isoNames(iso: string): string[] {
  return iso
    .split(",")
    .map((s) => s.trim())
    .filter((s) => s !== "");
}

export function ipList(text: string): string[] {
  return text
    .split(",")
    .map((s) => s.trim())
    .filter((s) => s !== "");
}

// A new disk size typed in whole GiB; the resize route reads MiB.
export function diskResizeError(raw: string, currentMiB: number): string | null {
  const n = wholeNumber(raw);
  if (n === null || n < 1) return "A whole number of GiB, at least 1";
  if (n * 1024 === currentMiB) return "The disk already has this size";
  return null;
}

// ---- live statistics ----

// The figures of a "vm_stats" frame, or null when it is not one.
export function vmStatsOf(data: unknown): (VMLiveStats & { vm: string }) | null {
  if (typeof data !== "object" || data === null) return null;
  const o = data as Record<string, unknown>;
  if (typeof o["vm"] !== "string") return null;
  const num = (k: string) => (typeof o[k] === "number" && Number.isFinite(o[k]) ? (o[k] as number) : 0);
  return {
    vm: o["vm"],
    ts: num("ts"),
    cpu: num("cpu"),
    ram: num("ram"),
    ramBuffer: num("ramBuffer"),
    bwRX: num("bwRX"),
    bwTX: num("bwTX"),
    ppsRX: num("ppsRX"),
    ppsTX: num("ppsTX"),
    diskR: num("diskR"),
    diskW: num("diskW"),
    iopsR: num("iopsR"),
    iopsW: num("iopsW"),
  };
}

// A rate in bytes per second, in IEC units.
export function rateText(bps: number): string {
  if (!Number.isFinite(bps) || bps <= 0) return "0 B/s";
  const units = ["B/s", "KiB/s", "MiB/s", "GiB/s"];
  let v = bps;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return `${i === 0 || v >= 100 ? Math.round(v) : v.toFixed(1)} ${units[i]}`;
}

// ---- batch ----

export function batchSummary(results: readonly VMBatchResult[]): { done: number; failed: VMBatchResult[]; taskIds: number[] } {
  const failed = results.filter((r) => r.status !== "ok");
  const taskIds = results.flatMap((r) => (r.status === "ok" && r.task_id ? [r.task_id] : []));
  return { done: results.length - failed.length, failed, taskIds };
}

// ---- ISO library ----

export function isoDownloadErrors(f: { node: string; url: string; filename: string }): { node?: string; url?: string; filename?: string } {
  const e: { node?: string; url?: string; filename?: string } = {};
  if (f.node === "") e.node = "Choose the node that keeps the image";
  let url: URL | null = null;
  try {
    url = new URL(f.url.trim());
  } catch {
    url = null;
  }
  if (!url || (url.protocol !== "http:" && url.protocol !== "https:")) e.url = "An http or https address";
  const name = f.filename.trim();
  if (name !== "" && (!/^[A-Za-z0-9._-]+\.iso$/i.test(name) || name.startsWith("."))) e.filename = "Letters, digits, dots, hyphens and underscores, ending in .iso";
  return e;
}
