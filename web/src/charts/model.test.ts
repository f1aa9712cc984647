import { describe, expect, it } from "vitest";
import { alignSeries, axisScale, formatValue, MIN_SPAN, panWindow, valueRange, zoomWindow, type UnitSpec, type Window } from "./model";

const MiB = 1024 * 1024;
const percent: UnitSpec = { unit: "percent", toBase: 1, rate: false };
const ram: UnitSpec = { unit: "bytes", toBase: MiB, rate: false };
const disk: UnitSpec = { unit: "bytes", toBase: MiB, rate: true };
const bw: UnitSpec = { unit: "bits", toBase: 1e6, rate: true };
const pps: UnitSpec = { unit: "count", toBase: 1, rate: true, noun: "packets" };

describe("formatValue", () => {
  it.each([
    [percent, 200, "200%"],
    [percent, 3.14, "3.14%"],
    [ram, 512, "512 MiB"],
    [ram, 1536, "1.5 GiB"],
    [ram, 0.5, "512 KiB"],
    [ram, 0, "0 B"],
    [disk, 2048, "2 GiB/s"],
    [bw, 0.25, "250 kbit/s"],
    [bw, 940, "940 Mbit/s"],
    [bw, 1250, "1.25 Gbit/s"],
    [pps, 12.5, "12.5 packets/s"],
    [pps, 45_600, "45.6k packets/s"],
  ] as [UnitSpec, number, string][])("%o %d reads %s", (spec, v, want) => {
    expect(formatValue(spec, v)).toBe(want);
  });
});

describe("axisScale", () => {
  const at = (v: number) => [{ label: "x", points: [{ t: "2026-01-01T00:00:00Z", v }] }];
  it.each([
    ["an idle RAM graph reads in MiB", ram, at(0), { divisor: MiB, suffix: " MiB" }],
    ["RAM near 2 GiB reads in GiB", ram, at(1900), { divisor: 1024 * MiB, suffix: " GiB" }],
    ["an idle link reads in Mbit/s", bw, [], { divisor: 1e6, suffix: " Mbit/s" }],
    ["packets in thousands", pps, at(45_600), { divisor: 1000, suffix: "k packets/s" }],
    ["CPU in percent", percent, at(350), { divisor: 1, suffix: "%" }],
  ] as [string, UnitSpec, Parameters<typeof axisScale>[1], object][])("%s", (_what, spec, series, want) => {
    expect(axisScale(spec, series)).toEqual(want);
  });
});

describe("alignSeries", () => {
  it("lays series on one axis with the window's ends and gaps as null", () => {
    const from = Date.parse("2026-01-01T00:00:00Z") / 1000;
    const to = from + 3600;
    const [xs, rx, tx] = alignSeries(
      [
        { label: "RX", points: [{ t: "2026-01-01T00:10:00Z", v: 1 }, { t: "2026-01-01T00:15:00Z", v: 2 }] },
        { label: "TX", points: [{ t: "2026-01-01T00:15:00Z", v: 3 }] },
      ],
      from,
      to,
    );
    expect(xs).toEqual([from, from + 600, from + 900, to]);
    expect(rx).toEqual([null, 1, 2, null]);
    expect(tx).toEqual([null, null, 3, null]);
  });

  it("leaves out points whose time does not parse", () => {
    const [xs, row] = alignSeries([{ label: "CPU", points: [{ t: "yesterday", v: 1 }] }], 0, 300);
    expect(xs).toEqual([0, 300]);
    expect(row).toEqual([null, null]);
  });
});

describe("valueRange", () => {
  it.each([
    ["an idle CPU still shows a full processor", percent, 0, 3, [0, 108]],
    ["two full processors", percent, 0, 200, [0, 216]],
    ["no data", ram, Infinity, -Infinity, [0, 1.08]],
    ["a negative value keeps its place", ram, -10, 90, [-10, 98]],
  ] as [string, UnitSpec, number, number, [number, number]][])("%s", (_what, spec, min, max, want) => {
    const [lo, hi] = valueRange(spec, min, max);
    expect(lo).toBeCloseTo(want[0]);
    expect(hi).toBeCloseTo(want[1]);
  });
});

describe("zoom and pan", () => {
  const full: Window = [0, 86400];
  it.each([
    ["zoom in halves around the middle", zoomWindow(full, full, 0.5), [21600, 64800]],
    ["zoom out never leaves the range", zoomWindow([0, 3600], full, 4), [0, 14400]],
    ["zoom out of the whole range stays on it", zoomWindow(full, full, 2), full],
    ["zoom in stops at the shortest window", zoomWindow([1000, 1800], full, 0.1), [1100, 1100 + MIN_SPAN]],
    ["pan back stops at the start", panWindow([600, 4200], full, -0.5), [0, 3600]],
    ["pan on stops at the end", panWindow([82800, 86400], full, 0.25), [82800, 86400]],
    ["pan moves by a share of the view", panWindow([3600, 7200], full, 0.25), [4500, 8100]],
  ] as [string, Window, Window][])("%s", (_what, got, want) => {
    expect(got).toEqual(want);
  });
});
