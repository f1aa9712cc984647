import { keepPreviousData, useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { api } from "../api/client";
import type { GraphType, TimeRange } from "../api/types";
import type { VMAction, VMAuditQuery, VMListQuery } from "../api/vm-types";
import { keys } from "./keys";

export const useVMPage = (q: VMListQuery) =>
  useQuery({ queryKey: keys.vmPage(q), queryFn: ({ signal }) => api.vms(q, signal), placeholderData: keepPreviousData });

export const useVM = (name: string) => useQuery({ queryKey: keys.vm(name), queryFn: ({ signal }) => api.vm(name, signal) });

export const useVMNotes = (name: string) =>
  useQuery({ queryKey: keys.vmView(name, "notes"), queryFn: ({ signal }) => api.vmNotes(name, signal) });
export const useVMTags = (name: string) => useQuery({ queryKey: keys.vmView(name, "tags"), queryFn: ({ signal }) => api.vmTags(name, signal) });
export const useVMBackups = (name: string) =>
  useQuery({ queryKey: keys.vmView(name, "backups"), queryFn: ({ signal }) => api.vmBackups(name, signal) });
export const useVMIPv4Available = (name: string, enabled: boolean) =>
  useQuery({ queryKey: keys.vmView(name, "ipv4-available"), queryFn: ({ signal }) => api.vmIPv4Available(name, signal), enabled });
export const useVMIPv6Available = (name: string, enabled: boolean) =>
  useQuery({ queryKey: keys.vmView(name, "ipv6-available"), queryFn: ({ signal }) => api.vmIPv6Available(name, signal), enabled });

// Any action may change the VM's row, its lists or its existence: the list
// and the VM's own reads are read again.
function useVMsMutation<A, R>(fn: (a: A) => Promise<R>) {
  const qc = useQueryClient();
  return useMutation({ mutationFn: fn, onSuccess: () => qc.invalidateQueries({ queryKey: keys.vms }) });
}

export const useVMAction = (name: string) =>
  useVMsMutation((a: { action: VMAction; form?: Record<string, string> }) => api.vmAction(name, a.action, a.form ?? {}));
export const useVMListAction = (name: string) =>
  useVMsMutation((a: { action: VMAction; key: string; values: string[] }) => api.vmListAction(name, a.action, a.key, a.values));
export const useVMBatch = () => useVMsMutation((a: { names: string[]; action: VMAction; poweroff?: boolean }) => api.vmBatch(a.names, a.action, a.poweroff));
export const useCreateVM = () => useVMsMutation((form: Record<string, string>) => api.createVM(form));
export const useSaveVMNotes = (name: string) => useVMsMutation((body: string) => api.saveVMNotes(name, body));
export const useSaveVMTags = (name: string) => useVMsMutation((tags: string[]) => api.saveVMTags(name, tags));

export const useISOs = () =>
  useQuery({
    queryKey: keys.isos,
    queryFn: ({ signal }) => api.isos(signal),
    // Downloads in progress are read again until they end.
    refetchInterval: (q) => (q.state.data?.isos.some((i) => i.task_id > 0) ? 3_000 : false),
  });

export function useISOAction<T = { status: string }>() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: (a: { action: "delete" | "cancel-download" | "refresh" | "download"; form: Record<string, string> }) => api.isoAction<T>(a.action, a.form),
    onSuccess: () => qc.invalidateQueries({ queryKey: keys.isos }),
  });
}

export const useBackupPage = (q: { limit: number; offset: number; node: string; owner: string }) =>
  useQuery({ queryKey: keys.backupPage(q), queryFn: ({ signal }) => api.backups(q, signal), placeholderData: keepPreviousData });

export const useVMGraph = (name: string, q: { type: GraphType; time: TimeRange }) =>
  useQuery({ queryKey: keys.vmView(name, `graph-${q.type}-${q.time}`), queryFn: ({ signal }) => api.vmGraph(name, q, signal), placeholderData: keepPreviousData });

// The usage figures of the VMs a list page shows: read again each minute,
// as often as nodes report them.
export const useVMUsage = (names: readonly string[]) =>
  useQuery({
    queryKey: keys.vmUsage(names),
    queryFn: ({ signal }) => api.vmUsage([...names], signal),
    enabled: names.length > 0,
    placeholderData: keepPreviousData,
    refetchInterval: 60_000,
  });

export const useVMPciAvailable = (name: string, enabled: boolean) =>
  useQuery({ queryKey: keys.vmView(name, "pci-available"), queryFn: ({ signal }) => api.vmPciAvailable(name, signal), enabled });

// The password is read only when asked for, and not kept once its view is gone.
export const useVMPassword = (name: string, enabled: boolean) =>
  useQuery({ queryKey: keys.vmView(name, "password"), queryFn: ({ signal }) => api.vmPassword(name, signal), enabled, gcTime: 0, staleTime: 0, retry: false });

export const useVMAuditLog = (name: string, q: VMAuditQuery) =>
  useQuery({ queryKey: keys.vmView(name, `audit-log-${JSON.stringify(q)}`), queryFn: ({ signal }) => api.vmAuditLog(name, q, signal), placeholderData: keepPreviousData, retry: false });

export const useVMBandwidthP95 = (name: string, limit: number) =>
  useQuery({ queryKey: keys.vmView(name, `bandwidth-p95-${limit}`), queryFn: ({ signal }) => api.vmBandwidthP95(name, limit, signal), placeholderData: keepPreviousData });
