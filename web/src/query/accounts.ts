import { keepPreviousData, useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { api } from "../api/client";
import type { SmtpKey, UserListQuery, UserSettingKey } from "../api/types";
import { keys } from "./keys";

export function useUserPage(q: UserListQuery) {
  return useQuery({
    queryKey: keys.userPage(q),
    queryFn: ({ signal }) => api.users(q, signal),
    placeholderData: keepPreviousData,
  });
}

export function useUser(name: string) {
  return useQuery({ queryKey: keys.user(name), queryFn: ({ signal }) => api.user(name, signal) });
}

// Every account write changes the list and the detail: both are read again.
function useUsersMutation<A, R>(fn: (a: A) => Promise<R>) {
  const qc = useQueryClient();
  return useMutation({ mutationFn: fn, onSuccess: () => qc.invalidateQueries({ queryKey: keys.users }) });
}

export const useCreateUser = () => useUsersMutation(api.createUser.bind(api));
export const useDeleteUser = () => useUsersMutation((name: string) => api.deleteUser(name));
export const useSaveUserSetting = () =>
  useUsersMutation((a: { name: string; key: UserSettingKey; value: string }) => api.saveUserSetting(a.name, a.key, a.value));
export const useSuspendUser = () =>
  useUsersMutation((a: { name: string; suspend: boolean; vms: boolean }) =>
    a.suspend ? api.suspendUser(a.name, a.vms) : api.unsuspendUser(a.name, a.vms),
  );
export const useSetLoginPassword = () =>
  useUsersMutation((a: { name: string; password: string }) => api.setLoginPassword(a.name, a.password));
export const useUserBatch = () =>
  useUsersMutation((a: { names: string[]; action: "suspend" | "unsuspend"; vms: boolean }) => api.userBatch(a.names, a.action, a.vms));

export function usePlans() {
  return useQuery({ queryKey: keys.plans, queryFn: ({ signal }) => api.plans(signal) });
}

export function useSavePlan() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: (a: { name: string | null; form: Record<string, string> }) =>
      a.name === null ? api.createPlan(a.form) : api.updatePlan(a.name, a.form),
    onSuccess: () => qc.invalidateQueries({ queryKey: keys.plans }),
  });
}

export function useDeletePlan() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: (name: string) => api.deletePlan(name),
    onSuccess: () => qc.invalidateQueries({ queryKey: keys.plans }),
  });
}

export function useServerPools() {
  return useQuery({ queryKey: keys.serverPools, queryFn: ({ signal }) => api.serverPools(signal) });
}

export function useCreateServerPool() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: (name: string) => api.createServerPool(name),
    onSuccess: () => qc.invalidateQueries({ queryKey: keys.serverPools }),
  });
}

export function useDeleteServerPool() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: (name: string) => api.deleteServerPool(name),
    onSuccess: () => qc.invalidateQueries({ queryKey: keys.serverPools }),
  });
}

export function useGeneralSettings() {
  return useQuery({ queryKey: keys.generalSettings, queryFn: ({ signal }) => api.generalSettings(signal) });
}

export function useSmtpSettings() {
  return useQuery({ queryKey: keys.smtpSettings, queryFn: ({ signal }) => api.smtpSettings(signal) });
}

// Settings are saved one key at a time; a page saves the keys that changed,
// one after another, and stops at the first refusal.
export function useSaveSettings(which: "general" | "smtp") {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: async (changes: [string, string][]) => {
      for (const [k, v] of changes) {
        if (which === "general") await api.saveGeneralSetting(k, v);
        else await api.saveSmtpSetting(k as SmtpKey, v);
      }
    },
    onSettled: () => qc.invalidateQueries({ queryKey: keys.settings }),
  });
}

export function useTestSmtp() {
  return useMutation({ mutationFn: () => api.testSmtp() });
}
