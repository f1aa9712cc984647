import { keepPreviousData, useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { api } from "../api/client";
import { isLive } from "../tasks/model";
import { keys } from "./keys";

export function useTaskPage(limit: number, offset: number, pollMs: number | false) {
  return useQuery({
    queryKey: keys.taskPage(limit, offset),
    queryFn: ({ signal }) => api.tasks({ limit, offset }, signal),
    placeholderData: keepPreviousData,
    refetchInterval: pollMs,
  });
}

// With poll set, the log is read again every 2 s while the task still runs:
// the way to follow a task for accounts that may not open the task stream.
export function useTaskLog(id: number | null, poll: boolean) {
  return useQuery({
    queryKey: keys.taskLog(id ?? 0),
    queryFn: ({ signal }) => api.taskLog(id ?? 0, signal),
    enabled: id !== null,
    refetchInterval: (q) => (poll && q.state.data && isLive(q.state.data.task.status) ? 2000 : false),
    staleTime: 0,
  });
}

export function useCancelTask() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: (id: number) => api.cancelTask(id),
    onSettled: () => qc.invalidateQueries({ queryKey: keys.tasks }),
  });
}
