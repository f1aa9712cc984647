// Records of the REST API, with the keys exactly as the routes write them.

export type Level = "admin" | "reseller" | "user" | "vm";

export interface UserSummary {
  username: string;
  email?: string;
  level: string;
  permissions: string[] | null;
  is_admin: boolean;
  can_create_resources: boolean;
  theme?: string;
  id: number;
}

export interface SessionResponse {
  authenticated: boolean;
  user?: UserSummary;
}

export interface LoginRequest {
  username: string;
  password: string;
  captcha_id: string;
  captcha_solution: string;
}

export interface TwoFactorRequest {
  username: string;
  code: string;
}

export interface LoginResponse {
  authenticated: boolean;
  user?: UserSummary;
  two_factor_required?: boolean;
  two_factor_method?: string;
  username?: string;
}

export interface VersionResponse {
  version: string;
  git_commit: string;
  build_time: string;
  build_tag: string;
  build_hash: string;
  channel: string;
}

export type TaskStatus = "Scheduled" | "Pending" | "In Progress" | "Complete" | "Failed" | "Cancelled";

// A row of the tasks table as the task routes return it.
export interface TaskRow {
  id: number;
  description: string;
  percent: number;
  status: TaskStatus | string;
  started: number;
  finished: number;
  nonblocking: boolean;
  admin: string;
  owner: string;
  task_type: string;
  node: string;
  vm: string;
}

export interface TaskPage {
  rows: TaskRow[];
  total: number;
}

export interface TaskLogResponse {
  id: number;
  content: string;
  exists: boolean;
  task: TaskRow;
}

// Where a VM's graphical console listens: its node, its VNC display and
// the display's password.
export interface VmVnc {
  node: string;
  port: number;
  password: string;
}

export interface CancelResponse {
  success: boolean;
  id: number;
}

// The task engine's live record, carried by "task_new" and "task_update";
// its keys differ from the row's.
export interface LiveTask {
  id: number;
  desc: string;
  type: string;
  server: string;
  owner: string;
  admin: string;
  status: string;
  started: number;
  finished: number;
  percent: number;
  stage: string;
}

export interface TaskOutputLine {
  task_id: number;
  line: string;
}

export interface ClientErrorReport {
  level: string;
  message: string;
  source: string;
  url: string;
  user_agent: string;
  reported_at: string;
  stack?: string;
  component_stack?: string;
}

// One row of the account list; "registered" is Unix seconds as text here.
export interface ListedUser {
  id: number;
  username: string;
  level: string;
  email: string;
  login_status: string;
  registered: string;
  plan_vm_limit: string;
  plan_memory: string;
  plan_disk_quota: string;
  plan_bandwidth: string;
  plan_ip_limit: string;
  vm_count: number;
}

export interface UserPage {
  // The route answers null when nothing matches.
  rows: ListedUser[];
  total: number;
}

export interface UserListQuery {
  limit: number;
  offset: number;
  level?: "" | "admin" | "reseller";
  status?: "" | "active" | "suspended";
  q?: string;
}

export const PLAN_LIMIT_KEYS = [
  "plan_vm_limit",
  "plan_disk_quota",
  "plan_memory",
  "plan_cpu_percent",
  "plan_bandwidth",
  "plan_port_speed",
  "plan_ip_limit",
  "plan_ipv6_limit",
  "plan_disk_speed",
  "plan_disk_iops",
] as const;

export type PlanLimitKey = (typeof PLAN_LIMIT_KEYS)[number];

export type UserSettingKey = "email" | "level" | "allow_unowned_pools" | "permissions" | PlanLimitKey;

export type DetailUser = {
  id: number;
  username: string;
  email: string;
  level: string;
  login_status: string;
  suspended_reason: string;
  registered: number;
  allow_unowned_pools: string;
  permissions: string[] | null;
  last_login_date: string;
  last_login_ipaddress: string;
  usage: { physical_nodes: number; disk: number; ram: number; ipv4: number };
} & Record<PlanLimitKey, string>;

export interface UserDetail {
  user: DetailUser;
  vm_count: number;
}

export interface UserBatchResult {
  username: string;
  status: "ok" | "failed";
  code?: string;
  message?: string;
}

export interface Plan {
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
  bw_throttle_speed_mbps: number | null;
  bw_limit_mbps: number | null;
  bw_limit_bytes: number | null;
}

export interface ServerPool {
  name: string;
  owner: string;
}

// The general settings map: every value is text ("true"/"false" for flags).
// A reseller gets an empty object.
export type GeneralSettings = Partial<Record<string, string>>;

export interface SmtpSettings {
  smtp_host: string;
  smtp_port: string;
  smtp_user: string;
  smtp_from: string;
  smtp_tls: string;
}

export type SmtpKey = "smtp_host" | "smtp_port" | "smtp_user" | "smtp_pass" | "smtp_from" | "smtp_tls";

export type SessionSecurity = "" | "strict" | "device";

export interface Profile {
  user: {
    username: string;
    email: string;
    level: string;
    is_admin: boolean;
    two_factor_enabled: boolean;
    session_security: string;
  };
  last_login: { ip: string; date: string; date_formatted: string };
  limits?: {
    vm_count: number;
    vm_limit: string;
    memory_used_mb: number;
    memory_limit_mb: number;
    disk_used_gb: number;
    disk_limit_gb: number;
    ipv4_used: number;
    ipv4_limit: string;
  };
}

// Turning the authenticator off is proven by the account's password or by a
// code of the enrolled app.
export type TwoFactorProof = { current_password: string } | { code: string };

export interface TwoFactorState {
  status: "Enabled" | "Disabled";
  qr_code_svg?: string;
}

export interface ApiKey {
  id: number;
  ip_address: string;
  api_key: string;
  owner: string;
  permissions: string;
}

export interface IPv4PoolRow {
  id: number;
  name: string;
  dns_resolvers: string;
  gateway_ip: string;
  netmask: string;
  servers: string;
  total: number;
  free: number;
  available: number;
  percent: number;
}

export interface IPv6PoolRow {
  id: number;
  name: string;
  base: string;
  cidr: number;
  assignments: number;
  dns: string;
  servers: string;
}

export interface IPv4PoolIP {
  id: number;
  pool: number;
  vm: string;
  ip_address: string;
  internal_ip: string;
  hostname: string;
  exclude_reason: string;
  route_status: string;
  route_node: string;
  route_checked_at: number;
  route_error: string;
}

export interface IPv4PoolDetail {
  // Empty texts are left out of the answer.
  pool: { id: number; name: string; dns_resolvers?: string; gateway_ip?: string; netmask?: string; servers?: string };
  ips: IPv4PoolIP[];
}

export interface IPv6Assignment {
  id: number;
  pool: number;
  ip: string;
  cidr: string;
  multiplier: number;
  vm: string;
}

export interface IPv6PoolDetail {
  pool: IPv6PoolRow;
  assignments: IPv6Assignment[];
}

// Absent keys are left unchanged; a present empty text is written.
export interface IPv4PoolUpdate {
  name?: string;
  gateway?: string;
  netmask?: string;
  servers?: string;
}

export interface IPv6PoolUpdate {
  name?: string;
  servers?: string;
}

// Nodes (administrators only).
export interface NodeListRow extends NodeStats {
  id: number;
  hostname: string;
  ip_address: string;
  node_type: string;
  enabled: boolean;
  pool: string;
  down_since: number;
  ssh_status: number;
  totalmem: string;
  totaldisk: string;
  cpu_num: number;
  loadavg: string;
  diskpaths: string;
  uptime: number;
  mantinencemode: boolean;
  vm_count: number;
  incoming_unmetered: boolean;
}

export interface NodePage {
  rows: NodeListRow[];
  total: number;
}

export interface NodeCreateRequest {
  hostname: string;
  ip_address: string;
  ssh_port: number;
  pool: string;
}

// The live figures of a node, in percent.
export interface NodeStats {
  cpu_user: number;
  cpu_sys: number;
  cpu_steal: number;
  ram_used: number;
  ram_buffers: number;
  lvm_data: number;
  lvm_meta: number;
}

// The node's row as the panel stores it; only what the views read is typed.
export interface NodeRow {
  id: number;
  hostname: string;
  node_type: string;
  ip_address: string;
  ip_address_public: string;
  ipv6_address: string;
  ssh_port: number;
  ssh_user: string;
  pool: string;
  enabled: number;
  installed: number;
  down_since: number;
  ssh_status: number;
  cpu_model: string;
  cpu_num: string | number;
  cpu_threads: string | number;
  cpu_sockets: string | number;
  totalmem: string | number;
  totaldisk: string | number;
  loadavg: string;
  uptime: number;
  diskpaths: string;
  archive_path: string;
  mantinencemode: number;
  smart_check: number;
  ram_allocation: number;
  bw_throttle_speed_mbps: number | null;
  [key: string]: unknown;
}

export interface NodeDetail {
  node: NodeRow;
  vm_count: number;
  running_count: number;
  total_ram: number;
  active_tasks: number;
  stats: NodeStats;
}

export interface CPUPin {
  id: number;
  owner: string;
  vcpu: number;
  core: number;
}

export interface CPUPinsResult {
  hostname: string;
  total_cores: number;
  cpu_num: number;
  cpu_threads: number;
  cores: { core: number; assignments: { owner: string; vcpu: number }[] }[];
  pins: CPUPin[] | null;
}

export interface NodeTemplateInfo {
  name: string;
  arch: string;
  status: string;
  created: number | null;
  icon: string;
  disk_size: number;
  verified_at: number | null;
  verified_ok: boolean | null;
}

export interface NodeTemplatesResult {
  group_id: number;
  group_name: string;
  group_templates: string;
  templates: NodeTemplateInfo[];
}

export interface DiskHealth {
  device: string;
  name: string;
  size: string;
  model: string;
  serial: string;
  health: "healthy" | "failing" | "unknown" | string;
  hours: number;
  writes: string;
  life: number;
  last_tested: number;
}

export type NodeAction =
  | "cli"
  | "save"
  | "delete"
  | "cpu-pin"
  | "cpu-reset"
  | "create-creds"
  | "console-token"
  | "restart-monitor"
  | "template-verify"
  | "complete-install"
  | "reinstall-ssh-key"
  | "pool-change-owner";

// Logs and syslog.
export interface LogEntry {
  id: number;
  time?: string;
  extra: Record<string, unknown>;
}

export interface LogPage {
  rows: LogEntry[];
  total: number;
}

export type LogType = "task" | "login" | "action" | "alerts";

export interface SyslogQuery {
  limit: number;
  offset: number;
  hostname?: string;
  subsystem?: string;
  severity?: number;
  search?: string;
}

// One syslog record as the live stream sends it.
export interface SyslogRecord {
  time: string;
  server_id: number;
  hostname: string;
  facility: number;
  severity: number;
  app_name: string;
  proc_id: string;
  message: string;
  subsystem: string;
}

// Templates.
export interface TemplateStatus {
  queued: string[];
  queued_count: number;
  downloading: string[];
  downloading_count: number;
  complete: string[];
  complete_count: number;
  failed: string[];
  failed_count: number;
}

export interface Template {
  name: string;
  arch: string;
  icon: string;
  icon_type: string;
  restricted_to_users: string;
  settings: Record<string, unknown>;
  status: TemplateStatus;
  server_count: number;
}

export interface TemplateGroup {
  name: string;
  templates?: string;
}

// Dashboard graphs. Times are RFC 3339 texts; values are already in the
// graph type's unit (percent, Mbit/s, per second, MiB, MiB/s).
export type GraphType = "cpu" | "bw" | "pps" | "ram" | "disk" | "iops";
export type BackupGraphType = "backup_bw" | "backup_iops";
export type TimeRange = "1h" | "3h" | "6h" | "12h" | "24h" | "48h" | "7d" | "14d" | "30d";

export interface GraphPoint {
  t: string;
  v: number;
}

export interface GraphSeries {
  label: string;
  points: GraphPoint[];
}

export interface GraphData {
  type: string;
  time_range: string;
  series: GraphSeries[];
}

export interface BackupGraphData {
  type: string;
  time_range: string;
  server?: string;
  suffix: string;
  series: GraphSeries[];
}

// Dashboard counts and the VM and container action log (administrators).
export interface DashboardSummary {
  servers: number;
  vms: number;
  users: number;
  containers: number;
}

export interface AuditLogEntry {
  id: number;
  time: string;
  username: string;
  action: string;
  object: string;
  desc: string;
  task_id?: number;
}

export interface AuditLogPage {
  rows: AuditLogEntry[];
  total: number;
}
