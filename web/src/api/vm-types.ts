// Records of the VM, ISO and backup routes, keys exactly as the routes write them.

import type { TaskRow } from "./types";

export interface VM {
  id: number;
  vm_type: string;
  status: string;
  username: string;
  owner: string;
  login_status: string;
  email: string;
  created_at: number;
  hostname: string;
  template: string;
  plan: string;
  ip_addresses: string;
  node: string;
  plan_disk_quota: string;
  plan_memory: string;
  plan_cpu_num: string;
  plan_bandwidth: string;
  plan_port_speed: string;
  mac_address: string;
  iso: string;
  vnc_display: number;
  boot: string;
  suspended_reason: string;
  status_arp: number;
  bios: string;
  gateway: string;
  description: string;
  boot_mode: string;
  kernel_path: string;
  initrd_path: string;
  cmdline: string;
  bw_throttle_speed_mbps: number | null;
}

// A row of the VM list, which names some keys apart from the VM's own record.
export interface VMListRow {
  id: number;
  type: string;
  status: string;
  username: string;
  owner: string;
  login_status: string;
  hostname: string;
  template: string;
  plan: string;
  ipaddresses: string;
  node: string;
  plan_memory: string;
  plan_disk_quota: string;
  plan_cpu_num: string;
  plan_bandwidth: string;
  created: number;
  status_arp: number;
  last_action: string;
  last_action_at: number;
  online: boolean;
  task_in_progress: boolean;
}

export type VMStatusFilter = "" | "running" | "stopped" | "other";

export interface VMListQuery {
  limit: number;
  offset: number;
  status: VMStatusFilter;
  node: string;
  owner: string;
  search: string;
  sort_by: string;
  sort_dir: "asc" | "desc" | "";
}

export interface VMPage {
  rows: VMListRow[];
  total: number;
}

export interface VMDisk {
  id: number;
  path: string;
  capacity: string;
  size: number; // MiB
  dir: string;
  file: string;
  type: string;
}

export interface VMPort {
  proto: string;
  port: number;
  dst: string;
}

export interface VMIPv6 {
  vm: string;
  cidr: string;
  gateway: string;
  address: string;
}

export interface VMDetailStats {
  cpu_usage: number;
  ram_usage: number;
  ram_buffer: number;
  disk_usage: number;
  net_rx: number;
  net_tx: number;
  pps_rx: number;
  pps_tx: number;
  disk_rx: number;
  disk_w: number;
  iops_r: number;
  iops_w: number;
}

export interface VMDetail {
  vm: VM;
  tasks: TaskRow[];
  disks: VMDisk[];
  ports: VMPort[];
  ipv6: VMIPv6[];
  stats: VMDetailStats;
  history: { cpu_history: number[]; ram_history: number[]; iops_history: number[]; bw_history: number[] };
  bandwidth: { used: number; last_month: number; limit: string; monthly_history: number[] };
  backups: { count: number; capacity_gb: number; capabilities: { snapshot: boolean; archive: boolean; s3: boolean } };
  node: { cpu_ghz: number; cpu_model: string; diskpaths: string[] };
  pci_devices: VMPCIAllocation[];
  password_recoverable: boolean;
}

// One frame of a VM's statistics stream ("vm_stats").
export interface VMLiveStats {
  ts: number;
  cpu: number;
  ram: number;
  ramBuffer: number;
  bwRX: number;
  bwTX: number;
  ppsRX: number;
  ppsTX: number;
  diskR: number;
  diskW: number;
  iopsR: number;
  iopsW: number;
}

export type VMAction =
  | "start"
  | "stop"
  | "reboot"
  | "reset"
  | "suspend"
  | "unsuspend"
  | "delete"
  | "iso-mount"
  | "iso-unmount"
  | "boot-order"
  | "hostname"
  | "owner-change"
  | "plan-change"
  | "password-reset"
  | "ipv4-primary"
  | "ipv4-add"
  | "ipv4-del"
  | "ipv6-add"
  | "ipv6-del"
  | "disk-resize"
  | "disk-set-os"
  | "disk-delete"
  | "disk-add"
  | "backup-create"
  | "backup-restore"
  | "backup-delete"
  | "port-add"
  | "port-del"
  | "kernel-boot"
  | "pci-attach"
  | "pci-detach"
  | "throttle-speed"
  | "vm-install";

// What an action answers: a queued task, or "ok" with the action's own values.
export interface VMActionAnswer {
  task?: TaskRow;
  status?: string;
  message?: string;
  warning?: string;
  [key: string]: unknown;
}

export interface VMBatchResult {
  username: string;
  status: "ok" | "failed";
  code?: string;
  message?: string;
  task_id?: number;
}

export interface VMCreateAnswer {
  status: string;
  task?: TaskRow;
  tasks?: TaskRow[];
  quantity?: number;
}

export interface VMBackup {
  id: number;
  owner: string;
  created: number;
  filename: string;
  comment: string;
  server: string;
  type: string;
  deletable: number;
  delete_after_time: number;
  compressed: number;
  size: number;
  expired_at?: number;
  orphaned?: boolean;
  vm_created?: number;
  predates_vm?: boolean;
}

export interface BackupPage {
  rows: VMBackup[];
  total: number;
}

export interface ISO {
  id: number;
  filename: string;
  node: string;
  size: number;
  owner: string;
  uploaded: number;
  source_url: string;
  task_id: number;
  task_status: string;
  task_percent: number;
}

export interface ISOLibrary {
  isos: ISO[];
  servers: { hostname: string }[];
  quotas: { node: string; quota: number; used: number }[];
  total_quota: number;
  total_used: number;
}

// A PCI device of the VM's node given to the VM; `id` is the allocation's
// own id, which pci-detach takes.
export interface VMPCIAllocation {
  id: number;
  vm: string;
  pci_device_id: number;
  created: number;
  pci_address: string;
  vendor_id: string;
  device_id: string;
  description: string;
  iommu_group: number;
}

// A PCI device recorded on the VM's node; `allocated_vm` is missing while
// the device is free.
export interface PCIDevice {
  id: number;
  server: string;
  pci_address: string;
  vendor_id: string;
  device_id: string;
  description: string;
  iommu_group: number;
  driver: string;
  last_seen: number;
  allocated_vm?: string;
}

// One row of the usage route: rates in bytes and operations per second,
// shares in percent of the plan's limits (not capped at 100).
export interface VMUsage {
  username: string;
  net_rx_bps: number;
  net_tx_bps: number;
  iops_r: number;
  iops_w: number;
  bw_used: number;
  cpu_usage: number;
  ram_usage: number;
  disk_usage: number;
  net_rx_usage: number;
  net_tx_usage: number;
  iops_r_usage: number;
  iops_w_usage: number;
  bw_usage: number;
}

// One row of a VM's audit log; `time` is RFC 3339 text.
export interface VMAuditEntry {
  id: number;
  time: string;
  username: string;
  action: string;
  object: string;
  desc: string;
  task_id?: number;
}

export interface VMAuditPage {
  rows: VMAuditEntry[];
  total: number;
}

export interface VMAuditQuery {
  limit: number;
  offset: number;
  start: string; // YYYY-MM-DD or empty
  end: string;
  action: string;
}

// The 95th percentile of one month's traffic, in Mbit/s; `month` is YYYYMM.
export interface P95Row {
  month: string;
  p95_rx_mbps: number;
  p95_tx_mbps: number;
  p95_total_mbps: number;
  sample_count: number;
  updated_at: string;
}

export interface VMBandwidthP95 {
  username: string;
  current?: P95Row;
  history: P95Row[];
}
