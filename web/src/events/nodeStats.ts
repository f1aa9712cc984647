import { useCallback, useState } from "react";
import type { NodeStats } from "../api/types";
import { statsOf } from "../forms/fleet";
import { nodeStatsStreamURL, type StreamMessage, type StreamState } from "./stream";
import { useEventStream } from "./useStream";

// How many samples a node's live graph keeps (five seconds apart: ten minutes).
export const STATS_HISTORY = 120;

export interface StatsSample extends NodeStats {
  t: number; // Unix seconds of arrival
}

// The latest figures of every node, and a short history of each, as the
// node statistics stream sends them every few seconds.
export function useNodeStatsStream(): { latest: Map<string, NodeStats>; history: Map<string, StatsSample[]>; state: StreamState } {
  const [data, setData] = useState<{ latest: Map<string, NodeStats>; history: Map<string, StatsSample[]> }>(() => ({
    latest: new Map(),
    history: new Map(),
  }));
  const onMessage = useCallback((m: StreamMessage) => {
    if (m.event !== "server_stats") return;
    const s = statsOf(m.data);
    if (!s) return;
    const { hostname, ...figures } = s;
    setData((cur) => {
      const latest = new Map(cur.latest);
      latest.set(hostname, figures);
      const history = new Map(cur.history);
      const h = [...(history.get(hostname) ?? []), { ...figures, t: Date.now() / 1000 }];
      history.set(hostname, h.slice(-STATS_HISTORY));
      return { latest, history };
    });
  }, []);
  const state = useEventStream(nodeStatsStreamURL(), onMessage);
  return { ...data, state };
}
