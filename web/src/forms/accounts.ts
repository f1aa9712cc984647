// Checks the forms make before calling the account, plan, pool and settings
// routes. They repeat what the routes check, with the routes' own messages,
// so the answer is given at once; the route stays the judge.

import type { Plan, PlanLimitKey, UserSettingKey } from "../api/types";

const utf8 = new TextEncoder();

const RESERVED_NAMES = new Set([
  "root", "daemon", "bin", "sys", "sync", "games", "man", "lp", "news", "mail", "uucp", "proxy", "backup", "list",
  "irc", "gnats", "nobody", "messagebus", "sshd", "uuidd", "ntp", "smbd", "vm", "statd", "stat", "zabbix", "ceph",
  "prometheus", "undefined", "demo",
]);

// The account name as the store accepts it: 1 to 20 bytes, letters (any
// script), decimal digits and "_", a letter first, not a reserved name.
// The levels an administrator gives the accounts it creates or edits.
export const ACCOUNT_LEVEL_OPTIONS = [
  { value: "reseller", label: "Reseller" },
  { value: "admin", label: "Administrator" },
];

export function accountNameError(raw: string): string | null {
  const name = raw.trim();
  if (name === "") return "username is required";
  if (utf8.encode(name).length > 20) return "users: name is too long (max 20 characters)";
  if (!/^\p{L}[\p{L}\p{Nd}_]*$/u.test(name)) {
    return "users: name must contain only letters, numbers, underscores and start with a letter";
  }
  if (RESERVED_NAMES.has(name.toLowerCase())) return "users: the username is reserved";
  return null;
}

export function emailError(raw: string): string | null {
  return utf8.encode(raw.trim()).length > 254 ? "users: email is too long (max 254 characters)" : null;
}

// A plan limit of an account: "unlimited", or text that begins with a
// non-negative decimal integer that fits in 64 bits (a unit may follow).
export function planLimitError(raw: string): string | null {
  const v = raw.trim();
  if (v === "unlimited") return null;
  const m = /^([+-]?)(\d+)/.exec(v);
  if (!m) return "users: invalid value for setting";
  const n = BigInt(m[1] === "-" ? "-" + m[2] : m[2]!);
  if (n < 0n || n > 9223372036854775807n) return "users: invalid value for setting";
  return null;
}

export function userSettingError(key: UserSettingKey, raw: string): string | null {
  if (key === "email") return emailError(raw);
  if (key === "permissions") return null;
  if (key === "level") return ["reseller", "admin"].includes(raw.trim()) ? null : "users: level must be 'reseller' or 'admin'";
  if (key === "allow_unowned_pools") return ["0", "1"].includes(raw.trim()) ? null : "users: invalid value for setting";
  return planLimitError(raw);
}

export const PLAN_LIMIT_LABELS: Record<PlanLimitKey, string> = {
  plan_vm_limit: "VMs",
  plan_disk_quota: "Disk quota",
  plan_memory: "Memory",
  plan_cpu_percent: "CPU percent",
  plan_bandwidth: "Bandwidth",
  plan_port_speed: "Port speed",
  plan_ip_limit: "IPv4 addresses",
  plan_ipv6_limit: "IPv6 addresses",
  plan_disk_speed: "Disk speed",
  plan_disk_iops: "Disk IOPS",
};

// ---- Plans -----------------------------------------------------------------

export interface PlanForm {
  name: string;
  type: string;
  description: string;
  cpu_cores: string;
  cpu_clock: string;
  memory: string;
  disk_quota: string;
  disk_iops: string;
  disk_speed: string;
  bandwidth: string;
  port_speed: string;
  bw_throttle_enabled: boolean;
  bw_throttle_speed_mbps: string;
  bw_limit_mbps: string;
  bw_limit_bytes: string;
}

export const EMPTY_PLAN: PlanForm = {
  name: "",
  type: "vm",
  description: "",
  cpu_cores: "1",
  cpu_clock: "100",
  memory: "",
  disk_quota: "",
  disk_iops: "",
  disk_speed: "",
  bandwidth: "",
  port_speed: "",
  bw_throttle_enabled: false,
  bw_throttle_speed_mbps: "",
  bw_limit_mbps: "",
  bw_limit_bytes: "",
};

export function planToForm(p: Plan): PlanForm {
  const n = (v: number | null) => (v === null ? "" : String(v));
  return {
    ...p,
    bw_throttle_speed_mbps: n(p.bw_throttle_speed_mbps),
    bw_limit_mbps: n(p.bw_limit_mbps),
    bw_limit_bytes: n(p.bw_limit_bytes),
  };
}

// The route reads the CPU values as decimal integers, an unreadable value
// counting as 0.
function leadingInt(raw: string): number {
  const v = raw.trim();
  return /^[+-]?\d+$/.test(v) ? Number(v) : 0;
}

// The throttle numbers are stored as null unless they are plain integers;
// the form refuses such text instead of letting it vanish.
function optionalIntError(raw: string, label: string): string | null {
  const v = raw.trim();
  if (v === "" || /^\d+$/.test(v)) return null;
  return `${label} must be a whole number, or empty`;
}

export type PlanErrors = Partial<Record<keyof PlanForm, string>>;

export function planErrors(f: PlanForm, creating: boolean): PlanErrors {
  const e: PlanErrors = {};
  if (creating && (f.name.trim() === "" || f.name.trim() === "-custom-")) e.name = "Invalid name";
  if (creating && f.name.includes("/")) e.name = "A plan name cannot hold \"/\"";
  if (!["vm", "container"].includes(f.type.trim().toLowerCase())) e.type = "Invalid Plan Type";
  if (leadingInt(f.cpu_cores) < 1) e.cpu_cores = "At least one CPU core is required";
  if (leadingInt(f.cpu_clock) < 5) e.cpu_clock = "At least 5% CPU limit is required";
  const t1 = optionalIntError(f.bw_throttle_speed_mbps, "Throttle speed");
  if (t1) e.bw_throttle_speed_mbps = t1;
  const t2 = optionalIntError(f.bw_limit_mbps, "95th percentile limit");
  if (t2) e.bw_limit_mbps = t2;
  const t3 = optionalIntError(f.bw_limit_bytes, "Monthly transfer limit");
  if (t3) e.bw_limit_bytes = t3;
  else if (f.bw_limit_bytes.trim() !== "" && BigInt(f.bw_limit_bytes.trim()) > 9223372036854775807n) {
    e.bw_limit_bytes = "Monthly transfer limit is too large";
  }
  return e;
}

// The form body of the create (with the name) and update (without) routes.
export function planBody(f: PlanForm, creating: boolean): Record<string, string> {
  const b: Record<string, string> = {
    type: f.type,
    description: f.description,
    cpu_cores: f.cpu_cores.trim(),
    cpu_clock: f.cpu_clock.trim(),
    memory: f.memory,
    disk_quota: f.disk_quota,
    disk_iops: f.disk_iops,
    disk_speed: f.disk_speed,
    bandwidth: f.bandwidth,
    port_speed: f.port_speed,
    bw_throttle_enabled: f.bw_throttle_enabled ? "1" : "0",
    bw_throttle_speed_mbps: f.bw_throttle_speed_mbps.trim(),
    bw_limit_mbps: f.bw_limit_mbps.trim(),
    bw_limit_bytes: f.bw_limit_bytes.trim(),
  };
  return creating ? { name: f.name.trim(), ...b } : b;
}

// The name a reseller's new plan is stored under: the route puts the
// account's prefix in front, so the form shows the same.
export function storedPlanName(name: string, account: string, admin: boolean): string {
  const n = name.trim();
  if (admin) return n;
  const prefix = account + "_";
  const rest = n.startsWith(prefix) ? n.slice(prefix.length) : n;
  return (account.endsWith("_") ? account.slice(0, -1) : account) + "_" + rest;
}

// A reseller may change only plans named with its own name and "_".
export function ownsPlan(plan: string, account: string, admin: boolean): boolean {
  return admin || plan.startsWith(account + "_");
}

// ---- Server pools and settings ---------------------------------------------

export function poolNameError(raw: string): string | null {
  const n = raw.trim();
  if (n === "") return "Name is required";
  // The delete route reads the name from the path; a "/" would make the pool
  // impossible to delete.
  if (n.includes("/")) return "A pool name cannot hold \"/\"";
  return null;
}

export function smtpPortError(raw: string): string | null {
  const v = raw.trim();
  if (v === "") return null;
  if (!/^\d+$/.test(v) || Number(v) < 1 || Number(v) > 65535) return "Port must be a number from 1 to 65535";
  return null;
}

// Check boxes are sent as "1" and "0": that is what the configuration reads
// (any other text leaves TLS on and the address locks off).
export function flagValue(on: boolean): string {
  return on ? "1" : "0";
}

export function flagOf(v: string | undefined): boolean {
  return v === "true";
}

// Generic client-side ordering and filtering of whole lists.
export type SortDir = "asc" | "desc";

export function sortRows<T>(rows: readonly T[], key: keyof T, dir: SortDir): T[] {
  const out = [...rows];
  out.sort((a, b) => {
    const x = a[key];
    const y = b[key];
    let c: number;
    if (typeof x === "number" && typeof y === "number") c = x - y;
    else c = String(x ?? "").localeCompare(String(y ?? ""), undefined, { numeric: true, sensitivity: "base" });
    return dir === "asc" ? c : -c;
  });
  return out;
}

export function filterRows<T>(rows: readonly T[], text: string, fields: readonly (keyof T)[]): T[] {
  const t = text.trim().toLowerCase();
  if (t === "") return [...rows];
  return rows.filter((r) => fields.some((f) => String(r[f] ?? "").toLowerCase().includes(t)));
}
