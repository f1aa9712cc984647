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
