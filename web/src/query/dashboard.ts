import { keepPreviousData, useQuery } from "@tanstack/react-query";
import { api } from "../api/client";
import type { BackupGraphType, GraphType, TimeRange } from "../api/types";
import { keys } from "./keys";

// The store fills a bucket every five minutes; a minute keeps the newest one
// close without asking for more than changes. The previous answer stays on
// screen while another range loads.
const REFRESH = 60_000;

export const useDashboardGraph = (q: { type: GraphType; time: TimeRange; owner: string }) =>
  useQuery({
    queryKey: keys.dashboardGraph(q),
    queryFn: ({ signal }) => api.graph(q, signal),
    placeholderData: keepPreviousData,
    refetchInterval: REFRESH,
  });

export const useBackupGraph = (q: { type: BackupGraphType; time: TimeRange; node: string }) =>
  useQuery({
    queryKey: keys.backupGraph(q),
    queryFn: ({ signal }) => api.backupGraph(q, signal),
    placeholderData: keepPreviousData,
    refetchInterval: REFRESH,
  });
