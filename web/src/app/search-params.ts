import { useCallback, useRef } from "react";
import { useSearchParams } from "react-router";

type Update = (cur: URLSearchParams) => URLSearchParams;

// The router hands a functional update the params the page last rendered
// with, and a navigation renders as a transition that a keystroke can get
// ahead of. A second change made before the first one rendered (a state
// picked, then a search typed and sent at once on a busy machine) would be
// built on the old address and undo the first. Here an update builds on the
// params last asked for, until the page has rendered with something else.
export function useLatestSearchParams(): [URLSearchParams, (update: Update) => void] {
  const [params, setParams] = useSearchParams();
  const rendered = useRef(params);
  rendered.current = params;
  const asked = useRef<{ from: string; to: URLSearchParams } | null>(null);
  const update = useCallback(
    (fn: Update) => {
      const from = rendered.current.toString();
      const base = asked.current !== null && asked.current.from === from ? asked.current.to : rendered.current;
      const to = fn(new URLSearchParams(base));
      asked.current = { from, to };
      setParams(to);
    },
    [setParams],
  );
  return [params, update];
}
