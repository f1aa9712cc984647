// The container routes, as typed operations on the one API client. Their
// records are here too, beside the calls that answer them.

import { api, type ApiClient } from "./client";
import type { GraphData } from "./types";

export interface Container {
  id: number;
  node_id: number;
  node_hostname: string;
  user_id: number;
  name: string;
  status: string;
  ip_address: string | null;
  storage_pool: string;
  image: string;
  auto_update: boolean;
  last_image_pull_at?: number;
  last_image_pull_failed_at?: number;
  image_fingerprint?: string;
  created_at: number;
}

export interface ListedContainerRow extends Container {
  cpu_usage: number;
  ram_bytes: number;
}

export interface ContainerListQuery {
  limit: number;
  offset: number;
  search?: string;
  status?: string;
  owner?: string;
}

export interface Volume {
  name: string;
  container_path: string;
  size_bytes: number;
  source: string;
  created_at: number;
}

export interface ContainerStats {
  cpu: number;
  ram: number;
  bw_rx: number;
  bw_tx: number;
  pps_rx: number;
  pps_tx: number;
  disk_r: number;
  disk_w: number;
  iops_r: number;
  iops_w: number;
}

export interface ContainerHistory {
  cpu_history: number[];
  ram_history: number[];
  iops_history: number[];
  bw_history: number[];
}

export interface ContainerBandwidth {
  used: number;
  last_month: number;
  limit: string;
  monthly_history: number[];
}

export interface ContainerDetail {
  container: Container;
  owner_username: string;
  owner_email: string;
  volumes: Volume[];
  stats: ContainerStats | null;
  history: ContainerHistory | null;
  bandwidth: ContainerBandwidth | null;
}

export type LifecycleAction = "start" | "stop" | "restart" | "delete";

export interface BatchRow {
  name: string;
  status: "ok" | "failed";
  post_status?: string;
  task_id?: number;
  code?: string;
  message?: string;
}

export interface TaskRef {
  id: number;
  [key: string]: unknown;
}

export interface ActionAnswer {
  task: TaskRef;
  container: Container;
}

export interface NodeImage {
  remote: string;
  alias: string;
  description: string;
  is_docker: boolean;
  full_spec: string;
}

export interface SuggestedVolume {
  name: string;
  path: string;
  reason: string;
}

export interface Inspection {
  suggested_volumes: SuggestedVolume[] | null;
  reason?: string;
}

// What the creation route reads; volumes go as a JSON array in one field.
export interface ContainerCreateRequest {
  node_id: string;
  name: string;
  image: string;
  storage_pool: string;
  auto_update: boolean;
  volumes: VolumeSpec[];
  user_id?: string;
}

export interface VolumeSpec {
  name: string;
  container_path: string;
  size_bytes: number;
}

export interface VolumeAttachResult {
  name: string;
  ok: boolean;
  err?: string;
}

export interface Registry {
  id: number;
  reseller_id?: number;
  name: string;
  url: string;
  protocol: string;
  username?: string;
  insecure: boolean;
  created_at: number;
}

export interface NewRegistry {
  name: string;
  url: string;
  protocol: string;
  username: string;
  password: string;
  insecure: boolean;
}

function seg(s: string): string {
  return encodeURIComponent(s);
}

function sig(signal?: AbortSignal) {
  return signal ? { signal } : {};
}

export class ContainerApi {
  constructor(private readonly c: ApiClient) {}

  // No total is counted: a full page means there may be another.
  async list(q: ContainerListQuery, signal?: AbortSignal): Promise<ListedContainerRow[]> {
    const query: Record<string, string | number | undefined> = { limit: q.limit, offset: q.offset };
    if (q.search?.trim()) query["search"] = q.search.trim();
    if (q.status) query["status"] = q.status;
    if (q.owner?.trim()) query["owner"] = q.owner.trim();
    return (await this.c.request<ListedContainerRow[] | null>("GET", "/containers", { query, ...sig(signal) })).data ?? [];
  }

  async detail(name: string, signal?: AbortSignal): Promise<ContainerDetail> {
    const d = (await this.c.request<ContainerDetail>("GET", `/containers/detail/${seg(name)}`, sig(signal))).data;
    return { ...d, volumes: d.volumes ?? [] };
  }

  async batch(names: string[], action: LifecycleAction): Promise<BatchRow[]> {
    return (await this.c.request<{ results: BatchRow[] }>("POST", "/containers/batch-action", { body: { names, action } })).data.results;
  }

  async lifecycle(name: string, action: LifecycleAction): Promise<ActionAnswer> {
    return (await this.c.request<ActionAnswer>("POST", `/containers/${action}`, { form: { name } })).data;
  }

  // The owner's restart, by id.
  async restart(id: number): Promise<ActionAnswer> {
    return (await this.c.request<ActionAnswer>("POST", `/containers/${id}/restart`)).data;
  }

  async updateImage(id: number): Promise<ActionAnswer> {
    return (await this.c.request<ActionAnswer>("POST", `/containers/${id}/update-image`)).data;
  }

  async setAutoUpdate(id: number, on: boolean): Promise<void> {
    await this.c.request<unknown>("PATCH", `/containers/${id}`, { form: { auto_update: on ? "1" : "0" } });
  }

  async create(r: ContainerCreateRequest): Promise<{ container: Container | null; task_id: number }> {
    const form: Record<string, string> = {
      node_id: r.node_id,
      name: r.name,
      image: r.image,
      storage_pool: r.storage_pool,
      auto_update: r.auto_update ? "1" : "0",
    };
    if (r.volumes.length > 0) form["volumes"] = JSON.stringify(r.volumes);
    if (r.user_id) form["user_id"] = r.user_id;
    return (await this.c.request<{ container: Container | null; task_id: number }>("POST", "/containers/create", { form })).data;
  }

  async images(nodeId: number, signal?: AbortSignal): Promise<NodeImage[]> {
    return (await this.c.request<NodeImage[] | null>("GET", "/containers/images", { query: { node_id: nodeId }, ...sig(signal) })).data ?? [];
  }

  async storagePools(nodeId: number, signal?: AbortSignal): Promise<string[]> {
    return (await this.c.request<string[] | null>("GET", "/containers/storage-pools", { query: { node_id: nodeId }, ...sig(signal) })).data ?? [];
  }

  async validateImage(nodeId: number, image: string): Promise<{ valid: boolean; remote: string; alias: string }> {
    return (await this.c.request<{ valid: boolean; remote: string; alias: string }>("POST", "/containers/validate-image", { form: { node_id: String(nodeId), image } })).data;
  }

  async inspectImage(nodeId: number, image: string): Promise<Inspection> {
    return (await this.c.request<Inspection>("POST", "/containers/inspect-image", { form: { node_id: String(nodeId), image } })).data;
  }

  async graph(name: string, type: string, time: string, signal?: AbortSignal): Promise<GraphData> {
    return (await this.c.request<GraphData>("GET", `/containers/${seg(name)}/graph`, { query: { type, time }, ...sig(signal) })).data;
  }

  async consoleToken(name: string): Promise<string> {
    return (await this.c.request<{ token: string }>("GET", `/containers/${seg(name)}/console-token`)).data.token;
  }

  async addVolumes(id: number, volumes: VolumeSpec[]): Promise<VolumeAttachResult[]> {
    const d = await this.c.request<{ results: VolumeAttachResult[] }>("POST", `/containers/${id}/volumes`, { form: { volumes: JSON.stringify(volumes) } });
    return d.data.results;
  }

  async updateVolume(id: number, name: string, change: { container_path?: string; size_bytes?: number }): Promise<void> {
    const form: Record<string, string> = {};
    if (change.container_path !== undefined) form["container_path"] = change.container_path;
    if (change.size_bytes !== undefined) form["size_bytes"] = String(change.size_bytes);
    await this.c.request<unknown>("PUT", `/containers/${id}/volumes/${seg(name)}`, { form });
  }

  async deleteVolume(id: number, name: string, purge: boolean): Promise<void> {
    await this.c.request<unknown>("DELETE", `/containers/${id}/volumes/${seg(name)}`, purge ? { query: { purge: "true" } } : {});
  }

  async registries(signal?: AbortSignal): Promise<Registry[]> {
    return (await this.c.request<Registry[] | null>("GET", "/container-registries", sig(signal))).data ?? [];
  }

  async addRegistry(r: NewRegistry): Promise<Registry> {
    const form: Record<string, string> = { name: r.name, url: r.url, protocol: r.protocol, username: r.username, password: r.password };
    if (r.insecure) form["insecure"] = "1";
    return (await this.c.request<Registry>("POST", "/container-registries", { form })).data;
  }

  async registryReferences(id: number, signal?: AbortSignal): Promise<string[]> {
    return (await this.c.request<{ containers: string[] | null }>("GET", `/container-registries/${id}/references`, sig(signal))).data.containers ?? [];
  }

  async deleteRegistry(id: number, force: boolean): Promise<void> {
    await this.c.request<unknown>("DELETE", `/container-registries/${id}`, force ? { query: { force: "1" } } : {});
  }
}

export const containers = new ContainerApi(api);
