// What the time graphs need besides drawing: the ranges the panel knows,
// units that read well at any size, series laid on one time axis, and the
// zoom and pan steps that keyboard, buttons and mouse share.

import type { GraphSeries, TimeRange } from "../api/types";

export const TIME_RANGES: { value: TimeRange; label: string; seconds: number }[] = [
  { value: "1h", label: "Last hour", seconds: 3600 },
  { value: "3h", label: "Last 3 hours", seconds: 10800 },
  { value: "6h", label: "Last 6 hours", seconds: 21600 },
  { value: "12h", label: "Last 12 hours", seconds: 43200 },
  { value: "24h", label: "Last 24 hours", seconds: 86400 },
  { value: "48h", label: "Last 48 hours", seconds: 172800 },
  { value: "7d", label: "Last 7 days", seconds: 604800 },
  { value: "14d", label: "Last 14 days", seconds: 1209600 },
  { value: "30d", label: "Last 30 days", seconds: 2592000 },
];

export function isTimeRange(s: string | null | undefined): s is TimeRange {
  return TIME_RANGES.some((r) => r.value === s);
}

export function rangeSeconds(r: TimeRange): number {
  return TIME_RANGES.find((x) => x.value === r)?.seconds ?? 86400;
}

export function rangeLabel(r: TimeRange): string {
  return TIME_RANGES.find((x) => x.value === r)?.label ?? r;
}

// percent: shares of one processor (two full processors read 200 %).
// bits and bytes are per second where `rate` is set.
export type Unit = "percent" | "bits" | "bytes" | "count";

export interface UnitSpec {
  unit: Unit;
  // Multiplies a route value into the unit's base (bits, bytes, items).
  toBase: number;
  rate: boolean;
  // What is counted, for "count" ("packets", "operations").
  noun?: string;
}

const IEC = ["B", "KiB", "MiB", "GiB", "TiB", "PiB"];
const SI_BITS = ["bit", "kbit", "Mbit", "Gbit", "Tbit"];
const SI = ["", "k", "M", "G", "T"];

// A scale for the axis: plotted value = base value / divisor, each tick
// written with the suffix. Chosen from the largest value shown, so a graph
// of a few MiB does not read in fractions of a GiB.
export interface Scale {
  divisor: number;
  suffix: string;
}

export function scaleFor(spec: UnitSpec, maxBase: number): Scale {
  const per = spec.rate ? "/s" : "";
  if (spec.unit === "percent") return { divisor: 1, suffix: "%" };
  const step = spec.unit === "bytes" ? 1024 : 1000;
  const names = spec.unit === "bytes" ? IEC : spec.unit === "bits" ? SI_BITS : SI;
  let i = 0;
  const m = Math.abs(maxBase);
  while (i < names.length - 1 && m >= step ** (i + 1)) i++;
  const name = names[i] ?? "";
  if (spec.unit === "count") {
    const noun = spec.noun ? ` ${spec.noun}` : "";
    return { divisor: step ** i, suffix: `${name}${noun}${per}` };
  }
  return { divisor: step ** i, suffix: ` ${name}${per}` };
}

// Two decimals under 10, one under 100, none above; no trailing zeros.
export function shortNumber(v: number): string {
  const a = Math.abs(v);
  const digits = a < 10 ? 2 : a < 100 ? 1 : 0;
  const s = v.toFixed(digits);
  return digits ? s.replace(/\.?0+$/, "") : s;
}

// One value (a route value) in its own best unit.
export function formatValue(spec: UnitSpec, v: number): string {
  const base = v * spec.toBase;
  const s = scaleFor(spec, base);
  return shortNumber(base / s.divisor) + s.suffix;
}

// uPlot's data: one time axis (Unix seconds) and one row per series, null
// where a series has no bucket. The window's two ends are always on the
// axis, so the graph shows the whole range asked for even where the store
// holds nothing, and "show everything" is the data's own extent.
export type Aligned = [number[], ...(number | null)[][]];

export function alignSeries(series: GraphSeries[], from: number, to: number): Aligned {
  const times = new Set<number>([from, to]);
  const rows = series.map((s) => {
    const m = new Map<number, number>();
    for (const p of s.points) {
      const t = Math.floor(Date.parse(p.t) / 1000);
      if (Number.isFinite(t) && Number.isFinite(p.v)) {
        m.set(t, p.v);
        times.add(t);
      }
    }
    return m;
  });
  const xs = [...times].sort((a, b) => a - b);
  return [xs, ...rows.map((m) => xs.map((t) => m.get(t) ?? null))];
}

export function hasPoints(series: GraphSeries[]): boolean {
  return series.some((s) => s.points.length > 0);
}

// The largest value of the series, in the route's unit; 0 when none.
export function maxValue(series: GraphSeries[]): number {
  let m = 0;
  for (const s of series) for (const p of s.points) if (Number.isFinite(p.v) && p.v > m) m = p.v;
  return m;
}

// The value axis: from 0 (or below, for a negative value) to a little above
// the largest value; percent graphs always show at least one full processor.
export function valueRange(spec: UnitSpec, min: number, max: number): [number, number] {
  const lo = Math.min(0, Number.isFinite(min) ? min : 0);
  let hi = Number.isFinite(max) ? max : 0;
  if (spec.unit === "percent") hi = Math.max(hi, 100);
  if (hi <= lo) hi = lo + 1;
  return [lo, hi + (hi - lo) * 0.08];
}

export type Window = [number, number];

// The value axis's unit follows the top of the axis, so an idle graph still
// reads in a unit of its kind rather than in millions of bytes.
export function axisScale(spec: UnitSpec, series: GraphSeries[]): Scale {
  return scaleFor(spec, valueRange(spec, 0, maxValue(series))[1] * spec.toBase);
}

// The shortest window a zoom goes down to: two buckets of the store.
export const MIN_SPAN = 600;

function clampWindow(a: number, b: number, full: Window): Window {
  const span = Math.min(Math.max(b - a, MIN_SPAN), full[1] - full[0]);
  // A window widened to the shortest span keeps its middle.
  let lo = (a + b) / 2 - span / 2;
  if (lo < full[0]) lo = full[0];
  if (lo + span > full[1]) lo = full[1] - span;
  return [lo, lo + span];
}

// Zooms by factor (under 1 narrows) around the middle of the view.
export function zoomWindow(view: Window, full: Window, factor: number): Window {
  const mid = (view[0] + view[1]) / 2;
  const half = ((view[1] - view[0]) * factor) / 2;
  return clampWindow(mid - half, mid + half, full);
}

// Moves the view by a share of its width (negative: back in time).
export function panWindow(view: Window, full: Window, share: number): Window {
  const d = (view[1] - view[0]) * share;
  return clampWindow(view[0] + d, view[1] + d, full);
}

export function isZoomed(view: Window, full: Window): boolean {
  return view[0] > full[0] || view[1] < full[1];
}

const dayFormat = new Intl.DateTimeFormat(undefined, { month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" });

export function windowText(view: Window): string {
  return `${dayFormat.format(view[0] * 1000)} – ${dayFormat.format(view[1] * 1000)}`;
}
