import { keepPreviousData, useQuery } from "@tanstack/react-query";
import { api } from "../api/client";
import type { LogType } from "../api/types";
import { keys } from "./keys";

// Logins, alerts and finished tasks arrive without an event of their own: the
// open page is read again every half minute, and at once when a VM or task
// event says something changed (see the views).
const REFRESH = 30_000;

export const useLogPage = (type: LogType, q: { limit: number; offset: number }) =>
  useQuery({
    queryKey: keys.logPage(type, q),
    queryFn: ({ signal }) => api.logs(type, q, signal),
    placeholderData: keepPreviousData,
    refetchInterval: REFRESH,
  });

export const useDashboardSummary = () =>
  useQuery({ queryKey: keys.dashboardSummary, queryFn: ({ signal }) => api.dashboardSummary(signal), refetchInterval: REFRESH });

export const useAuditLog = (q: { limit: number; offset: number }) =>
  useQuery({
    queryKey: keys.auditLogPage(q),
    queryFn: ({ signal }) => api.auditLog(q, signal),
    placeholderData: keepPreviousData,
    refetchInterval: REFRESH,
  });
