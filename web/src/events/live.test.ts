import { QueryClient } from "@tanstack/react-query";
import { afterEach, describe, expect, it } from "vitest";
import { keys } from "../query/keys";
import { applyTaskEvent, liveTasks } from "./live";

const task = { id: 5, desc: "Starting VM", type: "vm", server: "n1", owner: "web1", admin: "ann", status: "In Progress", started: 1, finished: 0, percent: 10, stage: "Booting" };

function cache() {
  const qc = new QueryClient();
  qc.setQueryData(keys.taskPage(50, 0), { rows: [], total: 0 });
  qc.setQueryData(keys.taskLog(5), { id: 5, content: "", exists: false, task: {} });
  const stale = () => [qc.getQueryState(keys.taskPage(50, 0))?.isInvalidated, qc.getQueryState(keys.taskLog(5))?.isInvalidated];
  const fresh = () => {
    qc.setQueryData(keys.taskPage(50, 0), { rows: [], total: 0 });
    qc.setQueryData(keys.taskLog(5), { id: 5, content: "", exists: false, task: {} });
  };
  return { qc, stale, fresh };
}

afterEach(() => liveTasks.clear());

describe("applyTaskEvent", () => {
  it("follows a task from its start to its end", () => {
    const { qc, stale, fresh } = cache();
    applyTaskEvent(qc, { event: "task_new", data: task, Filter: "tasks" });
    expect(liveTasks.get(5)?.stage).toBe("Booting");
    expect(stale()).toEqual([true, false]);

    fresh();
    applyTaskEvent(qc, { event: "task_update", data: { ...task, percent: 60 }, Filter: "tasks" });
    expect(liveTasks.get(5)?.percent).toBe(60);
    // Progress alone reads nothing again.
    expect(stale()).toEqual([false, false]);

    applyTaskEvent(qc, { event: "task_update", data: { ...task, status: "Complete", percent: 100, finished: 9 }, Filter: "tasks" });
    expect(liveTasks.all().map((t) => t.status)).toEqual(["Complete"]);
    // The end re-reads the list and the log, whose file is now complete.
    expect(stale()).toEqual([true, true]);
  });

  it("ignores other events and malformed data", () => {
    const { qc, stale } = cache();
    applyTaskEvent(qc, { event: "vm_update", data: { username: "web1" }, Filter: "" });
    applyTaskEvent(qc, { event: "task_update", data: { id: "5" }, Filter: "tasks" });
    expect(liveTasks.all()).toEqual([]);
    expect(stale()).toEqual([false, false]);
  });
});
