import { useCallback, useState } from "react";
import type { VMLiveStats } from "../api/vm-types";
import { vmStatsOf } from "../forms/vms";
import { type StreamMessage, type StreamState } from "./stream";
import { useEventStream } from "./useStream";

export const VM_STATS_HISTORY = 120;

export function vmStatsStreamURL(name: string): string {
  return `/events/vm?vm=${encodeURIComponent(name)}`;
}

// One VM's figures as its statistics stream sends them; while the stream is
// open the panel polls the VM every few seconds.
export function useVMStatsStream(name: string): { latest: VMLiveStats | null; history: VMLiveStats[]; state: StreamState } {
  const [data, setData] = useState<{ latest: VMLiveStats | null; history: VMLiveStats[] }>({ latest: null, history: [] });
  const onMessage = useCallback(
    (m: StreamMessage) => {
      if (m.event !== "vm_stats") return;
      const s = vmStatsOf(m.data);
      if (!s || s.vm !== name) return;
      const { vm: _vm, ...figures } = s;
      setData((cur) => ({ latest: figures, history: [...cur.history, figures].slice(-VM_STATS_HISTORY) }));
    },
    [name],
  );
  const state = useEventStream(name ? vmStatsStreamURL(name) : null, onMessage);
  return { ...data, state };
}
