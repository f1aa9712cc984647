import { describe, expect, it } from "vitest";
import type { VMUsage } from "../api/vm-types";
import { auditRangeErrors, cpuChoices, dateError, hasTrafficLimit, mbpsText, monthText, p95Rows, p95Share, pinTaskDescription, shareText, throttleError, usageBars } from "./vm-extras";

const usage: VMUsage = {
  username: "web1",
  net_rx_bps: 0,
  net_tx_bps: 0,
  iops_r: 0,
  iops_w: 0,
  bw_used: 3 * 1024 ** 3,
  cpu_usage: 12.5,
  ram_usage: 140,
  disk_usage: 50,
  net_rx_usage: 0,
  net_tx_usage: 0,
  iops_r_usage: 0,
  iops_w_usage: 0,
  bw_usage: 30,
};

describe("usage bars of the VM list", () => {
  // The usage route reads the allowance this way; a bare number is bytes
  // there, still a limit.
  it.each([
    ["", false],
    ["0", false],
    ["unlimited", false],
    ["Unlimited", false],
    [" 1 TB ", true],
    ["500gb", true],
    ["1000", true],
    ["lots", false],
    ["-5GB", false],
  ])("plan bandwidth %j is a limit: %s", (text, want) => {
    expect(hasTrafficLimit(text)).toBe(want);
  });

  it("shows traffic only against an allowance, network only against a port speed", () => {
    expect(usageBars(usage, "unlimited").map((b) => b.label)).toEqual(["CPU", "Memory", "Disk"]);
    const bars = usageBars({ ...usage, net_rx_usage: 10, net_tx_usage: 25 }, "100GB");
    expect(bars.map((b) => [b.label, b.value])).toEqual([
      ["CPU", 12.5],
      ["Memory", 140],
      ["Disk", 50],
      ["Traffic", 30],
      ["Network", 25],
    ]);
    expect(bars[3]!.detail).toBe("3.0 GiB this month");
  });

  it.each([
    [0, "0%"],
    [-1, "0%"],
    [NaN, "0%"],
    [2.345, "2.3%"],
    [12.5, "13%"],
    [140, "140%"],
  ])("share %s reads %s", (v, want) => {
    expect(shareText(v)).toBe(want);
  });
});

describe("audit log filters", () => {
  it.each([
    ["", null],
    ["2024-02-29", null],
    ["2023-02-29", "No such day"],
    ["2024-13-01", "No such day"],
    ["2024-2-1", "A date as YYYY-MM-DD"],
    ["2024-02-01x", "A date as YYYY-MM-DD"],
  ])("date %j", (text, want) => {
    expect(dateError(text)).toBe(want);
  });

  it("refuses an end before the start, allows one day and open ends", () => {
    expect(auditRangeErrors("2024-02-01", "2024-01-31")).toEqual({ end: "The end lies before the start" });
    expect(auditRangeErrors("2024-02-01", "2024-02-01")).toEqual({});
    expect(auditRangeErrors("", "2024-02-01")).toEqual({});
    expect(auditRangeErrors("2024-2-1", "")).toEqual({ start: "A date as YYYY-MM-DD" });
  });
});

describe("traffic percentiles", () => {
  it.each([
    ["202603", "March 2026"],
    ["202612", "December 2026"],
    ["202613", "202613"],
    ["2026-03", "2026-03"],
  ])("month %s reads %s", (m, want) => {
    expect(monthText(m)).toBe(want);
  });

  it.each([
    [0, "0 Mbit/s"],
    [3.14159, "3.14 Mbit/s"],
    [42.46, "42.5 Mbit/s"],
    [100.4, "100 Mbit/s"],
  ])("%s Mbit/s reads %s", (v, want) => {
    expect(mbpsText(v)).toBe(want);
  });
});

describe("traffic percentile rows", () => {
  const row = (month: string, total: number) => ({ month, p95_rx_mbps: total / 2, p95_tx_mbps: total / 2, p95_total_mbps: total, sample_count: 10, updated_at: "2026-03-01T00:00:00Z" });

  it("puts the month in progress first and never twice", () => {
    const rows = p95Rows({ username: "web1", current: row("202603", 40), history: [row("202603", 35), row("202602", 80), row("202601", 20)] });
    expect(rows.map((r) => [r.month, r.p95_total_mbps, r.now])).toEqual([
      ["202603", 40, true],
      ["202602", 80, false],
      ["202601", 20, false],
    ]);
    expect(p95Rows({ username: "web1", history: [] })).toEqual([]);
  });

  it("draws each month against the busiest one shown", () => {
    const rows = [row("202602", 80), row("202601", 20)];
    expect(p95Share(80, rows)).toBe(100);
    expect(p95Share(20, rows)).toBe(25);
    expect(p95Share(0, [row("202601", 0)])).toBe(0);
  });
});

describe("throttles and pins", () => {
  it.each([
    ["", null],
    ["  ", null],
    ["100", null],
    ["0", "A whole number of Mbit/s above 0, or empty for none"],
    ["-5", "A whole number of Mbit/s above 0, or empty for none"],
    ["1.5", "A whole number of Mbit/s above 0, or empty for none"],
    ["abc", "A whole number of Mbit/s above 0, or empty for none"],
  ])("throttle %j", (text, want) => {
    expect(throttleError(text)).toBe(want);
  });

  it("offers every processor of the node and names the pin tasks as the panel does", () => {
    expect(cpuChoices(4)).toEqual(["0", "1", "2", "3"]);
    expect(cpuChoices(0)).toEqual([]);
    expect(pinTaskDescription("cpu-pin", "web1")).toBe("CPU Pin web1");
    expect(pinTaskDescription("cpu-reset", "web1")).toBe("CPU Reset web1");
  });
});
