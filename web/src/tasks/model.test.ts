import { describe, expect, it } from "vitest";
import type { LiveTask, TaskRow } from "../api/types";
import { formatDuration, fromLive, overlay } from "./model";

const row: TaskRow = {
  id: 7,
  description: "Starting VM",
  percent: 0,
  status: "In Progress",
  started: 100,
  finished: 0,
  nonblocking: false,
  admin: "ann",
  owner: "web1",
  task_type: "vm",
  node: "n1",
  vm: "",
};
const live: LiveTask = { id: 7, desc: "Starting VM", type: "vm", server: "n1", owner: "web1", admin: "ann", status: "In Progress", started: 100, finished: 0, percent: 40, stage: "Booting" };

describe("overlay", () => {
  it("shows the live progress while the row says the task runs", () => {
    expect(overlay(row, live)).toMatchObject({ percent: 40, stage: "Booting", status: "In Progress" });
  });
  it("takes the live end before the row is read again", () => {
    expect(overlay(row, { ...live, status: "Complete", percent: 100, finished: 130 })).toMatchObject({ status: "Complete", percent: 100, finished: 130 });
  });
  it("keeps a final row over an older live record", () => {
    expect(overlay({ ...row, status: "Failed", finished: 120 }, live)).toMatchObject({ status: "Failed", percent: 0, stage: "" });
  });
  it("shows the engine's running percent within 0..100", () => {
    // Two stages of 100 each: the second stage's lines count on top of 100.
    for (const [engine, shown] of [[136, 100], [-5, 0], [42.6, 43], [Number.NaN, 0]] as const) {
      expect(overlay(row, { ...live, percent: engine }).percent).toBe(shown);
      expect(fromLive({ ...live, percent: engine }).percent).toBe(shown);
    }
  });
  it("ignores a live record of another task", () => {
    expect(overlay(row, { ...live, id: 8 })).toMatchObject({ percent: 0, stage: "" });
  });
});

describe("fromLive", () => {
  it("maps the engine's keys onto the row's", () => {
    expect(fromLive(live)).toMatchObject({ description: "Starting VM", task_type: "vm", node: "n1", owner: "web1", percent: 40, stage: "Booting" });
  });
});

describe("formatDuration", () => {
  it.each([
    [0, 0, 50, "—"],
    [100, 130, 999, "30s"],
    [100, 0, 225, "2m 5s"],
    [100, 7300, 0, "2h 0m"],
  ])("%i..%i", (s, e, now, want) => {
    expect(formatDuration(s, e, now)).toBe(want);
  });
});
