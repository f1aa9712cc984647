import { keepPreviousData, useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { containers, type ContainerCreateRequest, type ContainerListQuery, type LifecycleAction, type NewRegistry, type VolumeSpec } from "../api/containers";
import { api } from "../api/client";

export const ckeys = {
  containers: ["containers"] as const,
  page: (q: object) => ["containers", "page", q] as const,
  detail: (name: string) => ["containers", "detail", name] as const,
  graph: (name: string, type: string, time: string) => ["containers", "detail", name, "graph", type, time] as const,
  images: (node: number) => ["containers", "images", node] as const,
  pools: (node: number) => ["containers", "storage-pools", node] as const,
  nodes: ["containers", "nodes"] as const,
  registries: ["container-registries"] as const,
  references: (id: number) => ["container-registries", id, "references"] as const,
};

// A list with a container on its way between states is read again soon,
// so a task's end shows without a reload.
const SETTLED = new Set(["running", "stopped"]);

export const useContainerPage = (q: ContainerListQuery) =>
  useQuery({
    queryKey: ckeys.page(q),
    queryFn: ({ signal }) => containers.list(q, signal),
    placeholderData: keepPreviousData,
    refetchInterval: (s) => (s.state.data?.some((c) => !SETTLED.has(c.status)) ? 3_000 : 30_000),
  });

export const useContainer = (name: string) =>
  useQuery({
    queryKey: ckeys.detail(name),
    queryFn: ({ signal }) => containers.detail(name, signal),
    refetchInterval: (s) => (s.state.data && SETTLED.has(s.state.data.container.status) ? 15_000 : 3_000),
  });

export const useContainerGraph = (name: string, type: string, time: string) =>
  useQuery({
    queryKey: ckeys.graph(name, type, time),
    queryFn: ({ signal }) => containers.graph(name, type, time, signal),
  });

// The nodes a container may be placed on: only administrators may list
// them; for anyone else the query fails with the route's refusal.
export const useContainerNodes = () =>
  useQuery({ queryKey: ckeys.nodes, queryFn: ({ signal }) => api.nodes({ limit: 200, offset: 0 }, signal), retry: false, staleTime: 60_000 });

export const useNodeImages = (node: number) =>
  useQuery({ queryKey: ckeys.images(node), queryFn: ({ signal }) => containers.images(node, signal), enabled: node > 0, staleTime: 60_000 });

export const useStoragePools = (node: number) =>
  useQuery({ queryKey: ckeys.pools(node), queryFn: ({ signal }) => containers.storagePools(node, signal), enabled: node > 0, retry: false, staleTime: 60_000 });

export const useInspectImage = () => useMutation({ mutationFn: (a: { node: number; image: string }) => containers.inspectImage(a.node, a.image) });

function useContainerMutation<A, R>(fn: (a: A) => Promise<R>) {
  const qc = useQueryClient();
  return useMutation({ mutationFn: fn, onSettled: () => qc.invalidateQueries({ queryKey: ckeys.containers }) });
}

export const useCreateContainer = () => useContainerMutation((r: ContainerCreateRequest) => containers.create(r));
export const useBatchAction = () => useContainerMutation((a: { names: string[]; action: LifecycleAction }) => containers.batch(a.names, a.action));
export const useLifecycle = () => useContainerMutation((a: { name: string; action: LifecycleAction }) => containers.lifecycle(a.name, a.action));
export const useOwnerRestart = () => useContainerMutation((id: number) => containers.restart(id));
export const useUpdateImage = () => useContainerMutation((id: number) => containers.updateImage(id));
export const useSetAutoUpdate = () => useContainerMutation((a: { id: number; on: boolean }) => containers.setAutoUpdate(a.id, a.on));
export const useAddVolumes = () => useContainerMutation((a: { id: number; volumes: VolumeSpec[] }) => containers.addVolumes(a.id, a.volumes));
export const useUpdateVolume = () =>
  useContainerMutation((a: { id: number; name: string; change: { container_path?: string; size_bytes?: number } }) => containers.updateVolume(a.id, a.name, a.change));
export const useDeleteVolume = () => useContainerMutation((a: { id: number; name: string; purge: boolean }) => containers.deleteVolume(a.id, a.name, a.purge));

export const useRegistries = () => useQuery({ queryKey: ckeys.registries, queryFn: ({ signal }) => containers.registries(signal) });
export const useRegistryReferences = (id: number | null) =>
  useQuery({ queryKey: ckeys.references(id ?? 0), queryFn: ({ signal }) => containers.registryReferences(id ?? 0, signal), enabled: id !== null });

function useRegistryMutation<A, R>(fn: (a: A) => Promise<R>) {
  const qc = useQueryClient();
  return useMutation({ mutationFn: fn, onSuccess: () => qc.invalidateQueries({ queryKey: ckeys.registries }) });
}

export const useAddRegistry = () => useRegistryMutation((r: NewRegistry) => containers.addRegistry(r));
export const useDeleteRegistry = () => useRegistryMutation((a: { id: number; force: boolean }) => containers.deleteRegistry(a.id, a.force));
