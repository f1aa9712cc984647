import { describe, expect, it } from "vitest";
import type { LogEntry, SyslogRecord } from "../api/types";
import { mergeSyslog, mibText, nodeCreateBody, nodeFormErrors, nodeStage, statsOf, syslogMatches } from "./fleet";

describe("node registration form", () => {
  it.each([
    [{ hostname: "node1.example", ip_address: "192.0.2.10", ssh_port: "22", pool: "" }, {}],
    [{ hostname: " Node-1 ", ip_address: " 192.0.2.10 ", ssh_port: "", pool: "" }, {}],
    [{ hostname: "bad_name", ip_address: "192.0.2.10", ssh_port: "22", pool: "" }, { hostname: true }],
    [{ hostname: "-lead.example", ip_address: "192.0.2.10", ssh_port: "22", pool: "" }, { hostname: true }],
    [{ hostname: "", ip_address: "192.0.2.300", ssh_port: "0", pool: "" }, { hostname: true, ip_address: true, ssh_port: true }],
    [{ hostname: "n", ip_address: "01.2.3.4", ssh_port: "65536", pool: "" }, { ip_address: true, ssh_port: true }],
    [{ hostname: "n", ip_address: "1.2.3", ssh_port: "2a", pool: "" }, { ip_address: true, ssh_port: true }],
  ])("%o", (form, want) => {
    const got = Object.fromEntries(Object.keys(nodeFormErrors(form)).map((k) => [k, true]));
    expect(got).toEqual(want);
  });

  it("sends the host name trimmed and lower-cased, and an empty port as the route's default", () => {
    expect(nodeCreateBody({ hostname: " Node-1.Example ", ip_address: " 192.0.2.10", ssh_port: " ", pool: " p1 " })).toEqual({
      hostname: "node-1.example",
      ip_address: "192.0.2.10",
      ssh_port: 0,
      pool: "p1",
    });
  });
});

describe("node figures", () => {
  it.each([
    [0, "not-installed"],
    [1, "registered"],
    [1765800000, "installed"],
  ] as const)("installed %d is %s", (installed, stage) => {
    expect(nodeStage(installed)).toBe(stage);
  });

  it("reads a statistics event and refuses what is not one", () => {
    expect(statsOf({ hostname: "n1", cpu_user: 12.5, ram_used: "x" })).toMatchObject({ hostname: "n1", cpu_user: 12.5, ram_used: 0, lvm_meta: 0 });
    expect(statsOf({ cpu_user: 1 })).toBeNull();
    expect(statsOf(null)).toBeNull();
  });

  it.each([
    [512, "512 MiB"],
    ["2048", "2.0 GiB"],
    [1536, "1.5 GiB"],
    [3 * 1024 * 1024, "3.0 TiB"],
    [0, "—"],
    ["", "—"],
  ])("%s MiB reads %s", (v, want) => {
    expect(mibText(v)).toBe(want);
  });
});

describe("syslog", () => {
  const rec = (time: string, message: string, extra: Partial<SyslogRecord> = {}): SyslogRecord => ({
    time,
    message,
    server_id: 1,
    hostname: "n1",
    facility: 1,
    severity: 6,
    app_name: "sshd",
    proc_id: "1",
    subsystem: "system",
    ...extra,
  });
  const listed = (time: string, message: string): LogEntry => ({ id: 0, time, extra: { message, hostname: "n1", severity: 3 } });

  it("puts live records first and shows a record that was both streamed and listed once", () => {
    const rows = mergeSyslog(
      [rec("2026-12-15T12:00:02Z", "b"), rec("2026-12-15T12:00:01Z", "a")],
      [listed("2026-12-15T12:00:01Z", "a"), listed("2026-12-15T12:00:01Z", "a again"), listed("2026-12-15T11:00:00Z", "old")],
    );
    expect(rows.map((r) => [r.message, r.live])).toEqual([
      ["b", true],
      ["a", true],
      ["a again", false],
      ["old", false],
    ]);
  });

  it.each([
    [{}, true],
    [{ hostname: "n2" }, false],
    [{ hostname: "n1", subsystem: "system" }, true],
    [{ severity: 5 }, false],
    [{ severity: 6 }, true],
    [{ search: " FAILED " }, true],
    [{ search: "accepted" }, false],
  ])("filters %o: %s", (f, want) => {
    expect(syslogMatches(rec("t", "Failed password for root"), f)).toBe(want);
  });
});
