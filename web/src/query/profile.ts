import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { api } from "../api/client";
import type { SessionSecurity, TwoFactorProof } from "../api/types";
import { keys } from "./keys";

export function useProfile() {
  return useQuery({ queryKey: keys.profile, queryFn: ({ signal }) => api.profile(signal) });
}

// Asking for the state while disabled starts an enrolment: the route keeps
// the pending secret in the session, so a repeated read shows the same code.
export function useTwoFactor() {
  return useQuery({ queryKey: keys.twoFactor, queryFn: ({ signal }) => api.twoFactor(signal), staleTime: Infinity });
}

function useProfileMutation<A, R>(fn: (a: A) => Promise<R>) {
  const qc = useQueryClient();
  return useMutation({ mutationFn: fn, onSuccess: () => qc.invalidateQueries({ queryKey: keys.profile }) });
}

export const useSetEmail = () => useProfileMutation((email: string) => api.setProfileEmail(email));
export const useSetSessionSecurity = () => useProfileMutation((m: SessionSecurity) => api.setSessionSecurity(m));
export const useChangePassword = () => useProfileMutation((a: { current: string; next: string }) => api.changePassword(a.current, a.next));
export const useEnableTwoFactor = () => useProfileMutation((code: string) => api.enableTwoFactor(code));
// The profile key holds the authenticator state too: the state read after
// turning it off starts a fresh enrolment.
export const useDisableTwoFactor = () => useProfileMutation((proof: TwoFactorProof) => api.disableTwoFactor(proof));

export function useApiKeys() {
  return useQuery({ queryKey: keys.apiKeys, queryFn: ({ signal }) => api.apiKeys(signal) });
}

function useKeysMutation<A, R>(fn: (a: A) => Promise<R>) {
  const qc = useQueryClient();
  return useMutation({ mutationFn: fn, onSuccess: () => qc.invalidateQueries({ queryKey: keys.apiKeys }) });
}

export const useCreateApiKey = () => useKeysMutation(api.createApiKey.bind(api));
export const useUpdateApiKey = () => useKeysMutation((a: { id: number; ip: string; permissions: string }) => api.updateApiKey(a.id, a));
export const useDeleteApiKey = () => useKeysMutation((id: number) => api.deleteApiKey(id));
