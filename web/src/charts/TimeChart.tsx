// A time graph drawn by uPlot. Mouse: drag across to zoom, double-click for
// the whole range. Keyboard (the graph takes focus): + and - zoom, the arrow
// keys move along the time axis, 0 or Home shows the whole range. The same
// steps are buttons beside the graph for touch screens.

import { ActionIcon, Box, Group, Text, Tooltip, useComputedColorScheme, VisuallyHidden } from "@mantine/core";
import { Maximize2, ZoomIn, ZoomOut } from "lucide-react";
import { useEffect, useId, useMemo, useRef, useState, type KeyboardEvent } from "react";
import uPlot from "uplot";
import "uplot/dist/uPlot.min.css";
import type { GraphSeries } from "../api/types";
import { alignSeries, axisScale, formatValue, isZoomed, panWindow, shortNumber, valueRange, windowText, zoomWindow, type UnitSpec, type Window } from "./model";
import classes from "./TimeChart.module.css";

// Two colours that keep their contrast on the light and the dark theme.
const COLOURS = ["#1c7ed6", "#e8590c", "#2f9e44"];
const HEIGHT = 200;

export interface TimeChartProps {
  title: string;
  series: GraphSeries[];
  unit: UnitSpec;
  // The window the data was asked for, Unix seconds.
  from: number;
  to: number;
}

export function TimeChart({ title, series, unit, from, to }: TimeChartProps) {
  const host = useRef<HTMLDivElement>(null);
  const plot = useRef<uPlot | null>(null);
  const zoomed = useRef<Window | null>(null);
  const scheme = useComputedColorScheme("light");
  const summaryId = useId();
  const full: Window = useMemo(() => [from, to], [from, to]);
  // A refresh moves the window on; the chart's hooks read the newest one.
  const fullRef = useRef(full);
  fullRef.current = full;
  const [view, setView] = useState<Window>(full);
  const [cursor, setCursor] = useState<number | null>(null);

  const data = useMemo(() => alignSeries(series, from, to), [series, from, to]);
  // Primitives, so a refresh with the same unit leaves the chart standing.
  const { divisor, suffix } = axisScale(unit, series);
  const labels = series.map((s) => s.label).join("\u0000");

  // The chart is made again when its shape or the theme changes; new data of
  // the same shape only replaces the points and keeps the zoom.
  useEffect(() => {
    const el = host.current;
    if (!el) return;
    const ink = getComputedStyle(el).color || "#444";
    const grid = scheme === "dark" ? "rgba(255,255,255,0.08)" : "rgba(0,0,0,0.07)";
    const axis = { stroke: ink, grid: { stroke: grid, width: 1 }, ticks: { stroke: grid, width: 1 } };
    const opts: uPlot.Options = {
      width: Math.max(el.clientWidth, 200),
      height: HEIGHT,
      legend: { show: false },
      cursor: { drag: { x: true, y: false, setScale: true }, points: { size: 6 } },
      scales: {
        x: { time: true },
        // The range is worked out in route values, then drawn in the axis unit.
        y: {
          range: (_u, min, max) => {
            const f = unit.toBase / divisor;
            return valueRange(unit, min / f, max / f).map((v) => v * f) as [number, number];
          },
        },
      },
      axes: [
        { ...axis },
        {
          ...axis,
          // Wide enough for the longest label (about 7 px a character).
          size: (_u, values) => Math.max(48, ...(values ?? []).map((v) => v.length * 7 + 16)),
          values: (_u, ticks) => ticks.map((t) => (t === 0 ? "0" : shortNumber(t) + suffix)),
        },
      ],
      series: [
        {},
        ...series.map((s, i) => ({
          label: s.label,
          stroke: COLOURS[i % COLOURS.length],
          width: 1.5,
          fill: `${COLOURS[i % COLOURS.length]}1f`,
          spanGaps: false,
        })),
      ],
      hooks: {
        setScale: [
          (u, key) => {
            if (key !== "x") return;
            const min = u.scales.x?.min;
            const max = u.scales.x?.max;
            if (min === undefined || max === undefined || min === null || max === null) return;
            const v: Window = [min, max];
            zoomed.current = isZoomed(v, fullRef.current) ? v : null;
            setView(v);
          },
        ],
        setCursor: [(u) => setCursor(u.cursor.idx ?? null)],
      },
    };
    const u = new uPlot(opts, plotted(data, unit, divisor), el);
    plot.current = u;
    const resize = new ResizeObserver(() => u.setSize({ width: Math.max(el.clientWidth, 200), height: HEIGHT }));
    resize.observe(el);
    return () => {
      resize.disconnect();
      u.destroy();
      plot.current = null;
    };
    // New points of the same shape go through the effect below, which keeps the zoom.
  }, [labels, unit, divisor, suffix, scheme]);

  useEffect(() => {
    const u = plot.current;
    if (!u) return;
    u.setData(plotted(data, unit, divisor));
    if (zoomed.current) u.setScale("x", { min: zoomed.current[0], max: zoomed.current[1] });
  }, [data, unit, divisor]);

  const go = (w: Window) => plot.current?.setScale("x", { min: w[0], max: w[1] });
  const onKey = (e: KeyboardEvent) => {
    const steps: Record<string, () => Window> = {
      "+": () => zoomWindow(view, full, 0.5),
      "=": () => zoomWindow(view, full, 0.5),
      "-": () => zoomWindow(view, full, 2),
      ArrowLeft: () => panWindow(view, full, -0.25),
      ArrowRight: () => panWindow(view, full, 0.25),
      "0": () => full,
      Home: () => full,
    };
    const step = steps[e.key];
    if (!step) return;
    e.preventDefault();
    go(step());
  };

  const at = cursor !== null && cursor >= 0 && cursor < data[0].length ? cursor : null;
  const isZoom = isZoomed(view, full);

  return (
    <Box>
      <Group justify="space-between" gap="xs" wrap="nowrap" mb={4}>
        <Text size="xs" c="dimmed" data-testid="graph-window" aria-live="polite">
          {windowText(view)}
        </Text>
        <Group gap={2} wrap="nowrap">
          <Tooltip label="Zoom in (+)">
            <ActionIcon variant="subtle" color="gray" size="sm" aria-label={`Zoom in on the ${title} graph`} onClick={() => go(zoomWindow(view, full, 0.5))}>
              <ZoomIn size={16} aria-hidden />
            </ActionIcon>
          </Tooltip>
          <Tooltip label="Zoom out (-)">
            <ActionIcon variant="subtle" color="gray" size="sm" aria-label={`Zoom out of the ${title} graph`} disabled={!isZoom} onClick={() => go(zoomWindow(view, full, 2))}>
              <ZoomOut size={16} aria-hidden />
            </ActionIcon>
          </Tooltip>
          <Tooltip label="Whole range (0)">
            <ActionIcon variant="subtle" color="gray" size="sm" aria-label={`Show the whole range of the ${title} graph`} disabled={!isZoom} onClick={() => go(full)}>
              <Maximize2 size={16} aria-hidden />
            </ActionIcon>
          </Tooltip>
        </Group>
      </Group>
      <div
        ref={host}
        className={classes.plot}
        tabIndex={0}
        role="group"
        aria-label={`${title} graph`}
        aria-describedby={summaryId}
        onKeyDown={onKey}
        data-testid="graph-plot"
      />
      <Group gap="md" mt={4} className={classes.legend}>
        {series.map((s, i) => {
          const v = at !== null ? data[i + 1]?.[at] : latest(data[i + 1] ?? []);
          return (
            <Group key={s.label} gap={6} wrap="nowrap">
              <span className={classes.swatch} style={{ background: COLOURS[i % COLOURS.length] }} aria-hidden />
              <Text size="xs">
                {s.label}: <b>{v === null || v === undefined ? "–" : formatValue(unit, v)}</b>
              </Text>
            </Group>
          );
        })}
        {at !== null && (
          <Text size="xs" c="dimmed">
            at {new Date((data[0][at] ?? 0) * 1000).toLocaleString()}
          </Text>
        )}
      </Group>
      <VisuallyHidden id={summaryId}>
        {summary(series, unit)} Use plus and minus to zoom, the arrow keys to move in time and 0 for the whole range.
      </VisuallyHidden>
    </Box>
  );
}

// The drawn rows are in the axis scale's unit; the legend reads route values.
function plotted(data: ReturnType<typeof alignSeries>, unit: UnitSpec, divisor: number): uPlot.AlignedData {
  const f = unit.toBase / divisor;
  return [data[0], ...data.slice(1).map((row) => (row as (number | null)[]).map((v) => (v === null ? null : v * f)))] as uPlot.AlignedData;
}

function latest(row: (number | null)[]): number | null {
  for (let i = row.length - 1; i >= 0; i--) if (row[i] !== null && row[i] !== undefined) return row[i] as number;
  return null;
}

function summary(series: GraphSeries[], unit: UnitSpec): string {
  return series
    .map((s) => {
      if (s.points.length === 0) return `${s.label}: no measurements.`;
      const last = s.points[s.points.length - 1]!.v;
      const top = Math.max(...s.points.map((p) => p.v));
      return `${s.label}: latest ${formatValue(unit, last)}, highest ${formatValue(unit, top)}.`;
    })
    .join(" ");
}
