import { keepPreviousData, useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { api } from "../api/client";
import type { NodeAction, NodeCreateRequest, SyslogQuery } from "../api/types";
import { setUp } from "../forms/fleet";
import { keys } from "./keys";

export const useNodePage = (q: { limit: number; offset: number; search: string }) =>
  useQuery({ queryKey: keys.nodePage(q), queryFn: ({ signal }) => api.nodes(q, signal), placeholderData: keepPreviousData });

// A node that is still being set up is read again every few seconds, so its
// page follows the set-up without a reload.
export const useNode = (host: string) =>
  useQuery({
    queryKey: keys.node(host),
    queryFn: ({ signal }) => api.node(host, signal),
    refetchInterval: (q) => (q.state.data && setUp(q.state.data.node) ? 30_000 : 3_000),
  });

export const useNodeCpuPins = (host: string) =>
  useQuery({ queryKey: keys.nodeView(host, "cpu-pins"), queryFn: ({ signal }) => api.nodeCpuPins(host, signal) });
export const useNodeTemplates = (host: string) =>
  useQuery({ queryKey: keys.nodeView(host, "templates"), queryFn: ({ signal }) => api.nodeTemplates(host, signal) });
export const useNodeSshKey = (host: string) =>
  useQuery({ queryKey: keys.nodeView(host, "ssh-keys"), queryFn: ({ signal }) => api.nodeSshKey(host, signal) });
export const useNodeMonitorLog = (host: string) =>
  useQuery({ queryKey: keys.nodeView(host, "monitor-log"), queryFn: ({ signal }) => api.nodeMonitorLog(host, signal) });
// Reading SMART runs commands on the node: only when asked for.
export const useNodeSmart = (host: string, enabled: boolean) =>
  useQuery({ queryKey: keys.nodeView(host, "smart"), queryFn: ({ signal }) => api.nodeSmart(host, signal), enabled, staleTime: 60_000 });

export function useCreateNode() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: (req: NodeCreateRequest) => api.createNode(req),
    onSuccess: () => qc.invalidateQueries({ queryKey: keys.nodes }),
  });
}

// Every action may change the node's row, its lists or its existence.
export function useNodeAction<T = { status: string }>(host: string) {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: (a: { action: NodeAction; form?: Record<string, string> }) => api.nodeAction<T>(host, a.action, a.form ?? {}),
    onSuccess: () => qc.invalidateQueries({ queryKey: keys.nodes }),
  });
}

export const useSyslogPage = (q: SyslogQuery) =>
  useQuery({ queryKey: keys.syslogPage(q), queryFn: ({ signal }) => api.syslog(q, signal), placeholderData: keepPreviousData });
export const useSyslogServers = () => useQuery({ queryKey: keys.syslogServers, queryFn: ({ signal }) => api.syslogServers(signal) });
export const useSyslogUnread = () => useQuery({ queryKey: keys.syslogUnread, queryFn: ({ signal }) => api.syslogUnread(signal) });

export function useSyslogMarkSeen() {
  const qc = useQueryClient();
  return useMutation({ mutationFn: () => api.syslogMarkSeen(), onSuccess: () => qc.invalidateQueries({ queryKey: keys.syslogUnread }) });
}

export const useTemplates = () => useQuery({ queryKey: keys.templates, queryFn: ({ signal }) => api.templates(signal) });
export const useTemplateGroups = () => useQuery({ queryKey: keys.templateGroups, queryFn: ({ signal }) => api.templateGroups(signal) });

function useTemplateMutation<A, R>(fn: (a: A) => Promise<R>) {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: fn,
    onSuccess: () => {
      void qc.invalidateQueries({ queryKey: keys.templates });
      void qc.invalidateQueries({ queryKey: keys.templateGroups });
    },
  });
}

export const useRunTemplateQueue = () => useTemplateMutation(() => api.runTemplateQueue());
export const useResetFailedTemplates = () => useTemplateMutation(() => api.resetFailedTemplates());
export const useCreateTemplateGroup = () => useTemplateMutation((name: string) => api.createTemplateGroup(name));
export const useRenameTemplateGroup = () => useTemplateMutation((a: { current: string; name: string }) => api.renameTemplateGroup(a.current, a.name));
export const useDeleteTemplateGroup = () => useTemplateMutation((name: string) => api.deleteTemplateGroup(name));
