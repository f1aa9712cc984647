import { describe, expect, it } from "vitest";
import type { LogEntry } from "../api/types";
import { auditTime, logCell, logKind, logTime, pageCount, pageParam } from "./logs";

const entry = (extra: Record<string, unknown>): LogEntry => ({ id: 1, extra });

describe("log cells", () => {
  it.each([
    [{ username: "admin" }, { key: "username", label: "" }, "admin"],
    [{ task_id: 42 }, { key: "task_id", label: "" }, "42"],
    [{ error: null }, { key: "error", label: "" }, ""],
    [{}, { key: "hostname", label: "" }, ""],
    // Unix seconds: 0 is "never", others a date.
    [{ finished: 0 }, { key: "finished", label: "", unix: true }, "—"],
    [{ finished: 1700000000 }, { key: "finished", label: "", unix: true }, new Date(1700000000 * 1000).toLocaleString()],
    // A node the alert names by number once it was deleted stays a number.
    [{ node: 7 }, { key: "node", label: "" }, "7"],
  ])("%o %o reads %s", (extra, col, want) => {
    expect(logCell(entry(extra), col)).toBe(want);
  });

  it("shows the listed date in the reader's zone, the raw text when unreadable, a dash when absent", () => {
    expect(logTime("2024-02-01T10:00:00Z")).toBe(new Date(Date.UTC(2024, 1, 1, 10)).toLocaleString());
    expect(logTime("yesterday")).toBe("yesterday");
    expect(logTime(undefined)).toBe("—");
  });

  it("reads the audit log's zero time as no date", () => {
    const row = { id: 1, username: "", action: "", object: "", desc: "" };
    expect(auditTime({ ...row, time: "0001-01-01T00:00:00Z" })).toBe("—");
    expect(auditTime({ ...row, time: "2024-02-01T10:00:00+01:00" })).toBe(new Date(Date.UTC(2024, 1, 1, 9)).toLocaleString());
  });
});

describe("log pages", () => {
  it("takes an unknown or missing type as the login log", () => {
    expect(logKind("alerts").type).toBe("alerts");
    expect(logKind("syslog").type).toBe("login");
    expect(logKind(null).type).toBe("login");
  });

  it.each([
    [null, 1],
    ["3", 3],
    ["0", 1],
    ["-2", 1],
    ["1.5", 1],
    ["x", 1],
  ])("page %s is %i", (raw, want) => {
    expect(pageParam(raw)).toBe(want);
  });

  it("counts at least one page", () => {
    expect(pageCount(0, 50)).toBe(1);
    expect(pageCount(50, 50)).toBe(1);
    expect(pageCount(51, 50)).toBe(2);
  });
});
