import { useQuery, type QueryClient } from "@tanstack/react-query";
import { useSyncExternalStore } from "react";
import { api } from "../api/client";
import { roleOf } from "../api/roles";
import type { Level, SessionResponse, UserSummary } from "../api/types";
import { keys } from "./keys";

export function useSession() {
  return useQuery({
    queryKey: keys.session,
    queryFn: ({ signal }) => api.session(signal),
    staleTime: 60_000,
  });
}

export interface Account {
  user: UserSummary;
  role: Level;
}

// The signed-in account; only for views below the sign-in gate.
export function useAccount(): Account {
  const s = useSession().data;
  if (!s?.authenticated || !s.user) throw new Error("useAccount outside the signed-in layout");
  return { user: s.user, role: roleOf(s.user) };
}

// Forget everything the signed-in account saw, and mark the browser anonymous.
export function markSignedOut(qc: QueryClient): void {
  qc.cancelQueries();
  qc.removeQueries({ predicate: (q) => q.queryKey[0] !== keys.session[0] });
  qc.setQueryData<SessionResponse>(keys.session, { authenticated: false });
}

// A notice for the sign-in page, such as why the session ended.
let notice: string | null = null;
const listeners = new Set<() => void>();

export function setSignInNotice(text: string | null): void {
  notice = text;
  listeners.forEach((l) => l());
}

export function useSignInNotice(): string | null {
  return useSyncExternalStore(
    (l) => {
      listeners.add(l);
      return () => listeners.delete(l);
    },
    () => notice,
  );
}

export function wireSessionLoss(qc: QueryClient): void {
  api.setSessionLossHandler({
    onUnauthorized() {
      if (qc.getQueryData<SessionResponse>(keys.session)?.authenticated) {
        setSignInNotice("Your session has ended. Sign in again to continue.");
      }
      markSignedOut(qc);
    },
    onSuspended(message) {
      setSignInNotice(message);
      markSignedOut(qc);
    },
  });
}
