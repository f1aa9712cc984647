import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { api } from "../api/client";
import type { IPv4PoolUpdate, IPv6PoolUpdate } from "../api/types";
import { keys } from "./keys";

export const useIPv4Pools = () => useQuery({ queryKey: keys.ipv4Pools, queryFn: ({ signal }) => api.ipv4Pools(signal) });
export const useIPv6Pools = () => useQuery({ queryKey: keys.ipv6Pools, queryFn: ({ signal }) => api.ipv6Pools(signal) });
export const useIPv4Pool = (id: number) => useQuery({ queryKey: keys.ipv4Pool(id), queryFn: ({ signal }) => api.ipv4Pool(id, signal) });
export const useIPv6Pool = (id: number) => useQuery({ queryKey: keys.ipv6Pool(id), queryFn: ({ signal }) => api.ipv6Pool(id, signal) });

// Any pool write changes the lists (usage counts) and the pool's own page.
function usePoolMutation<A, R>(fn: (a: A) => Promise<R>) {
  const qc = useQueryClient();
  return useMutation({ mutationFn: fn, onSuccess: () => qc.invalidateQueries({ queryKey: keys.ipPools }) });
}

export const useAddIPv4Pool = () => usePoolMutation((name: string) => api.addIPv4Pool(name));
export const useAddIPv6Pool = () => usePoolMutation(api.addIPv6Pool.bind(api));
export const useDeleteIPv4Pool = () => usePoolMutation((name: string) => api.deleteIPv4Pool(name));
export const useDeleteIPv6Pool = () => usePoolMutation((id: number) => api.deleteIPv6Pool(id));
export const useUpdateIPv4Pool = () => usePoolMutation((a: { id: number; u: IPv4PoolUpdate }) => api.updateIPv4Pool(a.id, a.u));
export const useUpdateIPv6Pool = () => usePoolMutation((a: { id: number; u: IPv6PoolUpdate }) => api.updateIPv6Pool(a.id, a.u));
export const useAddIPv4Addresses = () => usePoolMutation((a: { id: number; ips: string }) => api.addIPv4Addresses(a.id, a.ips));
export const useDeleteIPv4Address = () => usePoolMutation((a: { id: number; ip: string }) => api.deleteIPv4Address(a.id, a.ip));
