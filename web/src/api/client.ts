// The one client of the REST API. Views never call fetch: they call the
// typed operations below (through the query layer), which know the envelope,
// the error codes and the session cookie (sent by the browser itself: the
// cookie is HttpOnly and same-origin).

import { ApiError, NETWORK_MESSAGE, parseEnvelope, type Success } from "./envelope";
import type {
  AuditLogPage,
  DashboardSummary,
  BackupGraphData,
  BackupGraphType,
  CPUPinsResult,
  GraphData,
  GraphType,
  TimeRange,
  DiskHealth,
  LogPage,
  LogType,
  NodeAction,
  NodeCreateRequest,
  NodeDetail,
  NodePage,
  NodeTemplatesResult,
  SyslogQuery,
  Template,
  TemplateGroup,
  ApiKey,
  CancelResponse,
  Profile,
  SessionSecurity,
  TwoFactorProof,
  TwoFactorState,
  GeneralSettings,
  IPv4PoolDetail,
  IPv4PoolRow,
  IPv4PoolUpdate,
  IPv6PoolDetail,
  IPv6PoolRow,
  IPv6PoolUpdate,
  ListedUser,
  Plan,
  ServerPool,
  SmtpKey,
  SmtpSettings,
  UserBatchResult,
  UserDetail,
  UserListQuery,
  UserPage,
  UserSettingKey,
  ClientErrorReport,
  LoginRequest,
  LoginResponse,
  SessionResponse,
  TaskLogResponse,
  TaskPage,
  TwoFactorRequest,
  VersionResponse,
  VmVnc,
} from "./types";
import type {
  BackupPage,
  ISOLibrary,
  PCIDevice,
  VMAuditPage,
  VMAuditQuery,
  VMBandwidthP95,
  VMUsage,
  VMAction,
  VMActionAnswer,
  VMBackup,
  VMBatchResult,
  VMCreateAnswer,
  VMDetail,
  VMListQuery,
  VMPage,
} from "./vm-types";

export type Fetch = (input: string, init?: RequestInit) => Promise<Response>;

export type Method = "GET" | "POST" | "PUT" | "PATCH" | "DELETE";

export interface RequestOptions {
  query?: Record<string, string | number | undefined>;
  body?: unknown;
  // An HTML form body (URL-encoded), which is what most write routes read.
  form?: Record<string, string>;
  // The same with repeated keys ("ips[]=a&ips[]=b").
  formBody?: URLSearchParams;
  signal?: AbortSignal;
  // The login steps answer 401 as part of their own flow; such answers must
  // not be read as "the session ended".
  authFlow?: boolean;
}

export interface SessionLossHandler {
  // The session is gone (401 "unauthorized" outside the login steps).
  onUnauthorized(): void;
  // The front logged the account out because it is suspended.
  onSuspended(message: string): void;
}

export const API_BASE = "/api/v1";

// One path segment: names go into paths encoded, so a "/" or "?" in a name
// can never reach another route.
function seg(s: string): string {
  return encodeURIComponent(s);
}

export function captchaImageURL(id: string): string {
  return `/captcha/${encodeURIComponent(id)}.png`;
}

export function captchaAudioURL(id: string): string {
  return `/captcha/${encodeURIComponent(id)}.wav`;
}

export class ApiClient {
  private readonly fetchFn: Fetch;
  private handler: SessionLossHandler | undefined;

  constructor(fetchFn?: Fetch) {
    this.fetchFn = fetchFn ?? ((input, init) => globalThis.fetch(input, init));
  }

  setSessionLossHandler(h: SessionLossHandler | undefined): void {
    this.handler = h;
  }

  async request<T>(method: Method, path: string, opts: RequestOptions = {}): Promise<Success<T>> {
    let url = API_BASE + path;
    if (opts.query) {
      const q = new URLSearchParams();
      for (const [k, v] of Object.entries(opts.query)) if (v !== undefined) q.set(k, String(v));
      const s = q.toString();
      if (s) url += "?" + s;
    }
    const headers: Record<string, string> = { Accept: "application/json" };
    const init: RequestInit = { method, headers, credentials: "same-origin" };
    if (opts.signal) init.signal = opts.signal;
    if (opts.form !== undefined || opts.formBody !== undefined) {
      headers["Content-Type"] = "application/x-www-form-urlencoded";
      init.body = (opts.formBody ?? new URLSearchParams(opts.form)).toString();
    } else if (opts.body !== undefined) {
      headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(opts.body);
    }
    let res: Response;
    let text: string;
    try {
      res = await this.fetchFn(url, init);
      text = await res.text();
    } catch (e) {
      if (e instanceof DOMException && e.name === "AbortError") throw e;
      throw new ApiError("network", 0, "network_error", NETWORK_MESSAGE);
    }
    try {
      return parseEnvelope<T>(res.status, res.headers.get("Content-Type"), text);
    } catch (e) {
      if (e instanceof ApiError && !opts.authFlow) this.noticeSessionLoss(e);
      throw e;
    }
  }

  private noticeSessionLoss(e: ApiError): void {
    if (!this.handler) return;
    if (e.status === 401 && e.code === "unauthorized") this.handler.onUnauthorized();
    else if (e.status === 403 && e.code === "account_suspended") this.handler.onSuspended(e.message);
  }

  protected async data<T>(method: Method, path: string, opts?: RequestOptions): Promise<T> {
    return (await this.request<T>(method, path, opts)).data;
  }

  // Service and session routes.
  version(): Promise<VersionResponse> {
    return this.data("GET", "/version");
  }

  session(signal?: AbortSignal): Promise<SessionResponse> {
    return this.data("GET", "/auth/session", { authFlow: true, ...(signal ? { signal } : {}) });
  }

  login(req: LoginRequest): Promise<LoginResponse> {
    return this.data("POST", "/auth/login", { body: req, authFlow: true });
  }

  verifyTwoFactor(req: TwoFactorRequest): Promise<LoginResponse> {
    return this.data("POST", "/auth/two-factor/verify", { body: req, authFlow: true });
  }

  async logout(): Promise<void> {
    await this.request<void>("POST", "/auth/logout", { authFlow: true });
  }

  async reportClientError(report: ClientErrorReport): Promise<void> {
    await this.request<void>("POST", "/client-error", { body: report, authFlow: true });
  }

  // The captcha route sits outside the API and answers a bare object.
  async newCaptcha(): Promise<string> {
    let res: Response;
    let body: unknown;
    try {
      res = await this.fetchFn("/captcha", { method: "GET", headers: { Accept: "application/json" }, credentials: "same-origin" });
      body = await res.json();
    } catch {
      throw new ApiError("network", 0, "network_error", NETWORK_MESSAGE);
    }
    const id = typeof body === "object" && body !== null ? (body as Record<string, unknown>)["captcha_id"] : undefined;
    if (!res.ok || typeof id !== "string" || id === "") {
      throw new ApiError("protocol", res.status, "captcha_unavailable", "The captcha could not be loaded. Try again.");
    }
    return id;
  }

  // Task routes.
  tasks(page: { limit: number; offset: number }, signal?: AbortSignal): Promise<TaskPage> {
    return this.data("GET", "/tasks", { query: page, ...(signal ? { signal } : {}) });
  }

  taskLog(id: number, signal?: AbortSignal): Promise<TaskLogResponse> {
    return this.data("GET", `/tasks/${id}/log`, signal ? { signal } : {});
  }

  cancelTask(id: number): Promise<CancelResponse> {
    return this.data("POST", `/tasks/${id}/cancel`);
  }

  // A VM's consoles: a one-time token for its serial console's socket, and
  // where its graphical console listens.
  async vmConsoleToken(name: string): Promise<string> {
    return (await this.data<{ token: string }>("GET", `/vms/${seg(name)}/console-token`)).token;
  }

  vmVnc(name: string, signal?: AbortSignal): Promise<VmVnc> {
    return this.data("GET", `/vms/${seg(name)}/vnc`, signal ? { signal } : {});
  }

  // Account routes.
  async users(query: UserListQuery, signal?: AbortSignal): Promise<UserPage> {
    const q: Record<string, string | number | undefined> = { limit: query.limit, offset: query.offset };
    if (query.level) q["level"] = query.level;
    if (query.status) q["status"] = query.status;
    if (query.q && query.q.trim() !== "") q["q"] = query.q;
    const r = await this.request<ListedUser[] | null>("GET", "/users", { query: q, ...(signal ? { signal } : {}) });
    return { rows: r.data ?? [], total: r.meta?.total ?? 0 };
  }

  createUser(u: { username: string; email: string; level: "admin" | "reseller" }): Promise<{ status: string; username: string }> {
    return this.data("POST", "/users", { form: u });
  }

  user(name: string, signal?: AbortSignal): Promise<UserDetail> {
    return this.data("GET", `/users/${seg(name)}`, signal ? { signal } : {});
  }

  async deleteUser(name: string): Promise<void> {
    await this.request<void>("DELETE", `/users/${seg(name)}`);
  }

  async saveUserSetting(name: string, key: UserSettingKey, value: string): Promise<void> {
    await this.request<void>("PUT", `/users/${seg(name)}/settings/${seg(key)}`, { form: { value } });
  }

  async suspendUser(name: string, alsoVMs: boolean): Promise<void> {
    await this.request<unknown>("POST", `/users/${seg(name)}/suspend`, { form: alsoVMs ? { suspend_vms: "1" } : {} });
  }

  async unsuspendUser(name: string, alsoVMs: boolean): Promise<void> {
    await this.request<unknown>("POST", `/users/${seg(name)}/unsuspend`, { form: alsoVMs ? { unsuspend_vms: "1" } : {} });
  }

  async setLoginPassword(name: string, password: string): Promise<void> {
    await this.request<unknown>("POST", `/users/${seg(name)}/set-login-password`, { form: { password } });
  }

  async userBatch(usernames: string[], action: "suspend" | "unsuspend", suspendVMs: boolean): Promise<UserBatchResult[]> {
    const d = await this.data<{ results: UserBatchResult[] }>("POST", "/users/batch-action", {
      body: { usernames, action, suspend_vms: suspendVMs },
    });
    return d.results;
  }

  // Plans and server pools.
  async plans(signal?: AbortSignal): Promise<Plan[]> {
    return (await this.data<Plan[] | null>("GET", "/plans", signal ? { signal } : {})) ?? [];
  }

  createPlan(form: Record<string, string>): Promise<Plan> {
    return this.data("POST", "/plans", { form });
  }

  updatePlan(name: string, form: Record<string, string>): Promise<Plan> {
    return this.data("PUT", `/plans/${seg(name)}`, { form });
  }

  async deletePlan(name: string): Promise<void> {
    await this.request<void>("DELETE", `/plans/${seg(name)}`);
  }

  async serverPools(signal?: AbortSignal): Promise<ServerPool[]> {
    return (await this.data<ServerPool[] | null>("GET", "/server-pools", signal ? { signal } : {})) ?? [];
  }

  createServerPool(name: string): Promise<ServerPool> {
    return this.data("POST", "/server-pools", { form: { name } });
  }

  async deleteServerPool(name: string): Promise<void> {
    await this.request<void>("DELETE", `/server-pools/${seg(name)}`);
  }

  // Settings.
  async generalSettings(signal?: AbortSignal): Promise<GeneralSettings> {
    return (await this.data<GeneralSettings | null>("GET", "/settings/general", signal ? { signal } : {})) ?? {};
  }

  async saveGeneralSetting(key: string, value: string): Promise<void> {
    await this.request<void>("PUT", `/settings/general/${seg(key)}`, { form: { value } });
  }

  smtpSettings(signal?: AbortSignal): Promise<SmtpSettings> {
    return this.data("GET", "/settings/smtp", signal ? { signal } : {});
  }

  async saveSmtpSetting(key: SmtpKey, value: string): Promise<void> {
    await this.request<void>("PUT", `/settings/smtp/${key}`, { form: { value } });
  }

  testSmtp(): Promise<{ message: string }> {
    return this.data("POST", "/settings/smtp/test");
  }

  // Own profile: JSON bodies, as the profile routes read them.
  profile(signal?: AbortSignal): Promise<Profile> {
    return this.data("GET", "/profile", signal ? { signal } : {});
  }

  setProfileEmail(email: string): Promise<Profile> {
    return this.data("PATCH", "/profile/email", { body: { email } });
  }

  setSessionSecurity(mode: SessionSecurity): Promise<Profile> {
    return this.data("PATCH", "/profile/session-security", { body: { session_security: mode } });
  }

  async changePassword(current: string, next: string): Promise<void> {
    await this.request<void>("POST", "/profile/password", { body: { current_password: current, new_password: next } });
  }

  twoFactor(signal?: AbortSignal): Promise<TwoFactorState> {
    return this.data("GET", "/profile/two-factor", signal ? { signal } : {});
  }

  enableTwoFactor(code: string): Promise<TwoFactorState> {
    return this.data("POST", "/profile/two-factor/verify", { body: { code } });
  }

  async disableTwoFactor(proof: TwoFactorProof): Promise<void> {
    await this.request<void>("DELETE", "/profile/two-factor", { body: proof });
  }

  // API access keys.
  async apiKeys(signal?: AbortSignal): Promise<ApiKey[]> {
    return (await this.data<ApiKey[] | null>("GET", "/api-access", signal ? { signal } : {})) ?? [];
  }

  createApiKey(k: { owner: string; ip: string; key: string; permissions: string }): Promise<ApiKey> {
    return this.data("POST", "/api-access", { form: k });
  }

  async updateApiKey(id: number, k: { ip: string; permissions: string }): Promise<void> {
    await this.request<unknown>("PUT", `/api-access/${id}`, { form: k });
  }

  async deleteApiKey(id: number): Promise<void> {
    await this.request<void>("DELETE", `/api-access/${id}`);
  }

  // Address pools (administrators only).
  async ipv4Pools(signal?: AbortSignal): Promise<IPv4PoolRow[]> {
    return (await this.data<IPv4PoolRow[] | null>("GET", "/ip-pools/ipv4", signal ? { signal } : {})) ?? [];
  }

  async ipv6Pools(signal?: AbortSignal): Promise<IPv6PoolRow[]> {
    return (await this.data<IPv6PoolRow[] | null>("GET", "/ip-pools/ipv6", signal ? { signal } : {})) ?? [];
  }

  addIPv4Pool(name: string): Promise<{ status: string; id: number }> {
    return this.data("POST", "/ip-pools/ipv4-add", { form: { name } });
  }

  addIPv6Pool(p: { base: string; cidr: string; assignments: string; servers: string }): Promise<{ status: string; id: number }> {
    return this.data("POST", "/ip-pools/ipv6-add", { form: p });
  }

  async deleteIPv4Pool(name: string): Promise<void> {
    await this.request<unknown>("POST", "/ip-pools/ipv4-delete", { form: { name } });
  }

  async deleteIPv6Pool(id: number): Promise<void> {
    await this.request<unknown>("POST", "/ip-pools/ipv6-delete", { form: { id: String(id) } });
  }

  async ipv4Pool(id: number, signal?: AbortSignal): Promise<IPv4PoolDetail> {
    const d = await this.data<IPv4PoolDetail>("GET", `/ip-pools/ipv4/${id}`, signal ? { signal } : {});
    return { ...d, ips: d.ips ?? [] };
  }

  async updateIPv4Pool(id: number, u: IPv4PoolUpdate): Promise<void> {
    await this.request<unknown>("PATCH", `/ip-pools/ipv4/${id}`, { body: u });
  }

  async addIPv4Addresses(id: number, ips: string): Promise<number> {
    return (await this.data<{ added: number }>("POST", `/ip-pools/ipv4/${id}/ips`, { body: { ips } })).added;
  }

  async deleteIPv4Address(id: number, ip: string): Promise<void> {
    await this.request<unknown>("DELETE", `/ip-pools/ipv4/${id}/ips/${seg(ip)}`);
  }

  async ipv6Pool(id: number, signal?: AbortSignal): Promise<IPv6PoolDetail> {
    const d = await this.data<IPv6PoolDetail>("GET", `/ip-pools/ipv6/${id}`, signal ? { signal } : {});
    return { ...d, assignments: d.assignments ?? [] };
  }

  async updateIPv6Pool(id: number, u: IPv6PoolUpdate): Promise<void> {
    await this.request<unknown>("PATCH", `/ip-pools/ipv6/${id}`, { body: u });
  }

  // Nodes (administrators only).
  nodes(q: { limit: number; offset: number; search?: string }, signal?: AbortSignal): Promise<NodePage> {
    const query: Record<string, string | number | undefined> = { limit: q.limit, offset: q.offset };
    if (q.search && q.search.trim() !== "") query["search"] = q.search.trim();
    return this.data("GET", "/nodes", { query, ...(signal ? { signal } : {}) });
  }

  createNode(req: NodeCreateRequest): Promise<{ id: number; hostname: string }> {
    return this.data("POST", "/nodes", { body: req });
  }

  node(host: string, signal?: AbortSignal): Promise<NodeDetail> {
    return this.data("GET", `/nodes/${seg(host)}`, signal ? { signal } : {});
  }

  nodeCpuPins(host: string, signal?: AbortSignal): Promise<CPUPinsResult> {
    return this.data("GET", `/nodes/${seg(host)}/cpu-pins`, signal ? { signal } : {});
  }

  nodeTemplates(host: string, signal?: AbortSignal): Promise<NodeTemplatesResult> {
    return this.data("GET", `/nodes/${seg(host)}/templates`, signal ? { signal } : {});
  }

  async nodeSshKey(host: string, signal?: AbortSignal): Promise<string> {
    return (await this.data<{ public_key: string }>("GET", `/nodes/${seg(host)}/ssh-keys`, signal ? { signal } : {})).public_key;
  }

  nodeMonitorLog(host: string, signal?: AbortSignal): Promise<{ status: string; log: string }> {
    return this.data("GET", `/nodes/${seg(host)}/monitor-log`, signal ? { signal } : {});
  }

  // A node without disks answers null.
  async nodeSmart(host: string, signal?: AbortSignal): Promise<DiskHealth[]> {
    return (await this.data<{ disks: DiskHealth[] | null }>("GET", `/nodes/${seg(host)}/smart`, signal ? { signal } : {})).disks ?? [];
  }

  nodeAction<T = { status: string }>(host: string, action: NodeAction, form: Record<string, string> = {}): Promise<T> {
    return this.data("POST", `/nodes/${seg(host)}/${action}`, { form });
  }

  // Dashboard graphs (administrators only). An owner narrows the graph to
  // that account's machines; a node narrows the backup graph to its backups.
  graph(q: { type: GraphType; time: TimeRange; owner?: string }, signal?: AbortSignal): Promise<GraphData> {
    const query = { type: q.type, time: q.time, owner: q.owner || undefined };
    return this.data("GET", "/dashboard/graph", { query, ...(signal ? { signal } : {}) });
  }

  backupGraph(q: { type: BackupGraphType; time: TimeRange; node?: string }, signal?: AbortSignal): Promise<BackupGraphData> {
    const query = { type: q.type, time: q.time, node: q.node || undefined };
    return this.data("GET", "/dashboard/backup-graph", { query, ...(signal ? { signal } : {}) });
  }

  // Dashboard counts and a page of the VM and container action log.
  dashboardSummary(signal?: AbortSignal): Promise<DashboardSummary> {
    return this.data("GET", "/dashboard/summary", signal ? { signal } : {});
  }

  async auditLog(page: { limit: number; offset: number }, signal?: AbortSignal): Promise<AuditLogPage> {
    const d = await this.data<{ rows: AuditLogPage["rows"] | null; total: number }>("GET", "/dashboard/audit-log", { query: page, ...(signal ? { signal } : {}) });
    return { rows: d.rows ?? [], total: d.total };
  }

  // Logs and syslog (administrators only).
  logs(type: LogType, page: { limit: number; offset: number }, signal?: AbortSignal): Promise<LogPage> {
    return this.data("GET", "/logs", { query: { type, ...page }, ...(signal ? { signal } : {}) });
  }

  syslog(q: SyslogQuery, signal?: AbortSignal): Promise<LogPage> {
    const query: Record<string, string | number | undefined> = { type: "syslog", limit: q.limit, offset: q.offset };
    if (q.hostname) query["hostname"] = q.hostname;
    if (q.subsystem) query["subsystem"] = q.subsystem;
    if (q.severity !== undefined && q.severity > 0) query["severity"] = q.severity;
    if (q.search && q.search.trim() !== "") query["search"] = q.search.trim();
    return this.data("GET", "/logs", { query, ...(signal ? { signal } : {}) });
  }

  async syslogServers(signal?: AbortSignal): Promise<string[]> {
    const d = await this.data<{ servers: { hostname: string }[] }>("GET", "/syslog/servers", signal ? { signal } : {});
    return d.servers.map((s) => s.hostname);
  }

  async syslogUnread(signal?: AbortSignal): Promise<number> {
    return (await this.data<{ unread: number }>("GET", "/syslog/unread", signal ? { signal } : {})).unread;
  }

  async syslogMarkSeen(): Promise<void> {
    await this.request<unknown>("POST", "/syslog/mark-seen");
  }

  // Templates and template groups.
  async templates(signal?: AbortSignal): Promise<Template[]> {
    return (await this.data<Template[] | null>("GET", "/templates", signal ? { signal } : {})) ?? [];
  }

  runTemplateQueue(): Promise<{ Queued: number; Message: string }> {
    return this.data("POST", "/templates");
  }

  resetFailedTemplates(): Promise<{ Reset: number; Message: string }> {
    return this.data("POST", "/templates/reset-failed");
  }

  async templateGroups(signal?: AbortSignal): Promise<TemplateGroup[]> {
    return (await this.data<TemplateGroup[] | null>("GET", "/template-groups", signal ? { signal } : {})) ?? [];
  }

  createTemplateGroup(name: string): Promise<TemplateGroup> {
    return this.data("POST", "/template-groups", { body: { name } });
  }

  renameTemplateGroup(current: string, name: string): Promise<TemplateGroup> {
    return this.data("PATCH", `/template-groups/${seg(current)}`, { body: { name } });
  }

  async deleteTemplateGroup(name: string): Promise<void> {
    await this.request<unknown>("DELETE", `/template-groups/${seg(name)}`);
  }

  // Virtual machines. The list answers null rows when nothing matches.
  async vms(q: VMListQuery, signal?: AbortSignal): Promise<VMPage> {
    const query: Record<string, string | number | undefined> = { limit: q.limit, offset: q.offset };
    for (const k of ["status", "node", "owner", "search", "sort_by", "sort_dir"] as const) {
      const v = q[k].trim();
      if (v !== "") query[k] = v;
    }
    const d = await this.data<{ rows: VMPage["rows"] | null; total: number }>("GET", "/vms", { query, ...(signal ? { signal } : {}) });
    return { rows: d.rows ?? [], total: d.total };
  }

  vmGraph(name: string, q: { type: GraphType; time: TimeRange }, signal?: AbortSignal): Promise<GraphData> {
    return this.data("GET", `/vms/${seg(name)}/graph`, { query: q, ...(signal ? { signal } : {}) });
  }

  vm(name: string, signal?: AbortSignal): Promise<VMDetail> {
    return this.data("GET", `/vms/${seg(name)}`, signal ? { signal } : {});
  }

  createVM(form: Record<string, string>): Promise<VMCreateAnswer> {
    return this.data("POST", "/vms", { form });
  }

  vmAction(name: string, action: VMAction, form: Record<string, string> = {}): Promise<VMActionAnswer> {
    return this.data("POST", `/vms/${seg(name)}/${action}`, { form });
  }

  // Actions that take a list send it as repeated "key[]" values.
  vmListAction(name: string, action: VMAction, key: string, values: string[]): Promise<VMActionAnswer> {
    const body = new URLSearchParams();
    for (const v of values) body.append(`${key}[]`, v);
    return this.data("POST", `/vms/${seg(name)}/${action}`, { formBody: body });
  }

  async vmBatch(usernames: string[], action: VMAction, poweroff = false): Promise<VMBatchResult[]> {
    const d = await this.data<{ results: VMBatchResult[] }>("POST", "/vms/batch-action", { body: { usernames, action, poweroff } });
    return d.results;
  }

  async vmNotes(name: string, signal?: AbortSignal): Promise<string> {
    return (await this.data<{ body: string }>("GET", `/vms/${seg(name)}/notes`, signal ? { signal } : {})).body;
  }

  async saveVMNotes(name: string, body: string): Promise<void> {
    await this.request<unknown>("PUT", `/vms/${seg(name)}/notes`, { form: { body } });
  }

  async vmTags(name: string, signal?: AbortSignal): Promise<string[]> {
    return (await this.data<{ tags: string[] | null }>("GET", `/vms/${seg(name)}/tags`, signal ? { signal } : {})).tags ?? [];
  }

  async saveVMTags(name: string, tags: string[]): Promise<string[]> {
    const body = new URLSearchParams();
    for (const t of tags) body.append("tags[]", t);
    return (await this.data<{ tags: string[] | null }>("PUT", `/vms/${seg(name)}/tags`, { formBody: body })).tags ?? [];
  }

  async vmBackups(name: string, signal?: AbortSignal): Promise<BackupPage> {
    const d = await this.data<{ rows: VMBackup[] | null; total: number }>("GET", `/vms/${seg(name)}/backups`, signal ? { signal } : {});
    return { rows: d.rows ?? [], total: d.total };
  }

  async vmIPv4Available(name: string, signal?: AbortSignal): Promise<{ ip: string; pool: string }[]> {
    return (await this.data<{ ips: { ip: string; pool: string }[] | null }>("GET", `/vms/${seg(name)}/ipv4-available`, signal ? { signal } : {})).ips ?? [];
  }

  async vmIPv6Available(name: string, signal?: AbortSignal): Promise<{ id: number; desc: string }[]> {
    return (await this.data<{ blocks: { id: number; desc: string }[] | null }>("GET", `/vms/${seg(name)}/ipv6-available`, signal ? { signal } : {})).blocks ?? [];
  }

  // ISO library and the backups of every VM.
  async isos(signal?: AbortSignal): Promise<ISOLibrary> {
    const d = await this.data<ISOLibrary>("GET", "/isos", signal ? { signal } : {});
    return { ...d, isos: d.isos ?? [], servers: d.servers ?? [], quotas: d.quotas ?? [] };
  }

  isoAction<T = { status: string }>(action: "delete" | "cancel-download" | "refresh" | "download", form: Record<string, string>): Promise<T> {
    return this.data("POST", `/isos/${action}`, { form });
  }

  async backups(q: { limit: number; offset: number; node: string; owner: string }, signal?: AbortSignal): Promise<BackupPage> {
    const query: Record<string, string | number | undefined> = { limit: q.limit, offset: q.offset };
    if (q.node.trim() !== "") query["node"] = q.node.trim();
    if (q.owner.trim() !== "") query["owner"] = q.owner.trim();
    const d = await this.data<{ rows: VMBackup[] | null; total: number }>("GET", "/backups", { query, ...(signal ? { signal } : {}) });
    return { rows: d.rows ?? [], total: d.total };
  }

  // VM usage, PCI devices, stored password, audit log and traffic
  // percentiles. The usage route takes at most 200 names a request.
  async vmUsage(usernames: string[], signal?: AbortSignal): Promise<VMUsage[]> {
    if (usernames.length === 0) return [];
    const d = await this.data<{ rows: VMUsage[] | null }>("GET", "/vms/stats", { query: { usernames: usernames.join(",") }, ...(signal ? { signal } : {}) });
    return d.rows ?? [];
  }

  // A node without recorded devices answers null.
  async vmPciAvailable(name: string, signal?: AbortSignal): Promise<PCIDevice[]> {
    return (await this.data<{ devices: PCIDevice[] | null }>("GET", `/vms/${seg(name)}/pci-available`, signal ? { signal } : {})).devices ?? [];
  }

  async vmPassword(name: string, signal?: AbortSignal): Promise<string> {
    return (await this.data<{ password: string }>("GET", `/vms/${seg(name)}/password`, signal ? { signal } : {})).password;
  }

  async vmAuditLog(name: string, q: VMAuditQuery, signal?: AbortSignal): Promise<VMAuditPage> {
    const query: Record<string, string | number | undefined> = { limit: q.limit, offset: q.offset };
    if (q.start !== "") query["start"] = q.start;
    if (q.end !== "") query["end"] = q.end;
    if (q.action.trim() !== "") query["action"] = q.action.trim();
    const d = await this.data<{ rows: VMAuditPage["rows"] | null; total: number }>("GET", `/vms/${seg(name)}/audit-log`, { query, ...(signal ? { signal } : {}) });
    return { rows: d.rows ?? [], total: d.total };
  }

  async vmBandwidthP95(name: string, limit: number, signal?: AbortSignal): Promise<VMBandwidthP95> {
    const d = await this.data<VMBandwidthP95>("GET", `/vms/${seg(name)}/bandwidth-p95`, { query: { limit }, ...(signal ? { signal } : {}) });
    return { ...d, history: d.history ?? [] };
  }
}

export const api = new ApiClient();
