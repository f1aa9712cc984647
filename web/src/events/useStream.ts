// One event stream for as long as a view shows it: the node statistics and
// syslog views open their own, which only administrators may read.

import { useQueryClient } from "@tanstack/react-query";
import { useEffect, useRef, useState } from "react";
import { sessionStillValid } from "./live";
import { EventStream, type StreamMessage, type StreamState } from "./stream";

export function useEventStream(url: string | null, onMessage: (m: StreamMessage) => void): StreamState {
  const qc = useQueryClient();
  const [state, setState] = useState<StreamState>("stopped");
  const ref = useRef(onMessage);
  ref.current = onMessage;
  useEffect(() => {
    if (url === null) {
      setState("stopped");
      return;
    }
    const s = new EventStream({ url, onMessage: (m) => ref.current(m), onState: setState, shouldRetry: sessionStillValid(qc) });
    s.start();
    return () => s.stop();
  }, [url, qc]);
  return state;
}
