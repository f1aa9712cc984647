// The application's live layer: the general stream for every signed-in
// account and the task stream for those allowed to open it, feeding a small
// store of running tasks and the query cache.

import { useQueryClient, type QueryClient } from "@tanstack/react-query";
import { createContext, useContext, useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { api } from "../api/client";
import { canFollowTaskStream } from "../api/roles";
import type { Level, LiveTask } from "../api/types";
import { keys } from "../query/keys";
import { markSignedOut } from "../query/session";
import { isLive, isLiveTask } from "../tasks/model";
import { EventStream, generalStreamURL, taskStreamURL, type StreamMessage, type StreamState } from "./stream";

type Listener = () => void;

// Running tasks as the task stream last described them.
export class LiveTaskStore {
  private tasks = new Map<number, LiveTask>();
  private snapshot: LiveTask[] = [];
  private listeners = new Set<Listener>();

  subscribe = (l: Listener): (() => void) => {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  };

  all = (): LiveTask[] => this.snapshot;

  get(id: number): LiveTask | undefined {
    return this.tasks.get(id);
  }

  upsert(t: LiveTask): void {
    this.tasks.set(t.id, t);
    // Finished tasks are kept a while so that open views see their end.
    if (this.tasks.size > 200) {
      for (const [id, old] of this.tasks) {
        if (!isLive(old.status)) this.tasks.delete(id);
        if (this.tasks.size <= 150) break;
      }
    }
    this.publish();
  }

  clear(): void {
    this.tasks.clear();
    this.publish();
  }

  private publish(): void {
    this.snapshot = [...this.tasks.values()].sort((a, b) => b.id - a.id);
    this.listeners.forEach((l) => l());
  }
}

export const liveTasks = new LiveTaskStore();

export function useLiveTasks(): LiveTask[] {
  return useSyncExternalStore(liveTasks.subscribe, liveTasks.all);
}

export function useLiveTask(id: number | null): LiveTask | undefined {
  const all = useLiveTasks();
  return id === null ? undefined : all.find((t) => t.id === id);
}

// Other views subscribe to named events of the general stream here.
type Handler = (msg: StreamMessage) => void;
const handlers = new Map<string, Set<Handler>>();

export function onLiveEvent(event: string, h: Handler): () => void {
  let set = handlers.get(event);
  if (!set) handlers.set(event, (set = new Set()));
  set.add(h);
  return () => set.delete(h);
}

export function dispatchLive(msg: StreamMessage): void {
  handlers.get(msg.event)?.forEach((h) => h(msg));
}

export function useLiveEvent(event: string, h: Handler): void {
  const ref = useRef(h);
  ref.current = h;
  useEffect(() => onLiveEvent(event, (m) => ref.current(m)), [event]);
}

// Applies one task event to the store and the cache.
export function applyTaskEvent(qc: QueryClient, msg: StreamMessage): void {
  if (msg.event !== "task_new" && msg.event !== "task_update") return;
  if (!isLiveTask(msg.data)) return;
  const t = msg.data;
  const known = liveTasks.get(t.id);
  liveTasks.upsert(t);
  if (msg.event === "task_new" || !known) {
    void qc.invalidateQueries({ queryKey: [...keys.tasks, "page"] });
  }
  if (!isLive(t.status)) {
    void qc.invalidateQueries({ queryKey: keys.tasks });
  }
}

export interface LiveState {
  general: StreamState;
  tasks: StreamState | null;
}

const LiveContext = createContext<LiveState>({ general: "stopped", tasks: null });

export function useLiveState(): LiveState {
  return useContext(LiveContext);
}

// Asked before a refused stream is opened again: a stream refused because
// the session ended must not be re-opened, and the app must show sign-in.
export function sessionStillValid(qc: QueryClient): () => Promise<boolean> {
  return async () => {
    const s = await api.session();
    if (!s.authenticated) {
      markSignedOut(qc);
      return false;
    }
    return true;
  };
}

export function LiveStreams({ role, children }: { role: Level; children: React.ReactNode }) {
  const qc = useQueryClient();
  const [general, setGeneral] = useState<StreamState>("stopped");
  const [tasks, setTasks] = useState<StreamState | null>(null);
  const followTasks = canFollowTaskStream(role);

  useEffect(() => {
    const g = new EventStream({
      url: generalStreamURL(),
      onMessage: dispatchLive,
      onState: setGeneral,
      shouldRetry: sessionStillValid(qc),
    });
    g.start();
    let t: EventStream | null = null;
    if (followTasks) {
      t = new EventStream({
        url: taskStreamURL(),
        onMessage: (m) => applyTaskEvent(qc, m),
        // After a gap the list may have missed events.
        onConnected: () => void qc.invalidateQueries({ queryKey: keys.tasks }),
        onState: setTasks,
        shouldRetry: sessionStillValid(qc),
      });
      t.start();
    } else {
      setTasks(null);
    }
    return () => {
      g.stop();
      t?.stop();
      liveTasks.clear();
    };
  }, [qc, followTasks]);

  const value = useMemo(() => ({ general, tasks }), [general, tasks]);
  return <LiveContext.Provider value={value}>{children}</LiveContext.Provider>;
}
