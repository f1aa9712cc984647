import { useCallback } from "react";
import { useLatestSearchParams } from "../app/search-params";

// The task log window is part of the address ("?task=ID"), so any view can
// open it, the browser's back button closes it and a link to it can be shared.
export function useTaskWindow() {
  const [params, setParams] = useLatestSearchParams();
  const raw = params.get("task");
  const n = raw === null ? NaN : Number(raw);
  const openId = Number.isSafeInteger(n) && n > 0 ? n : null;
  const open = useCallback(
    (id: number) =>
      setParams((p) => {
        const next = new URLSearchParams(p);
        next.set("task", String(id));
        return next;
      }),
    [setParams],
  );
  const close = useCallback(
    () =>
      setParams((p) => {
        const next = new URLSearchParams(p);
        next.delete("task");
        return next;
      }),
    [setParams],
  );
  return { openId, open, close };
}
