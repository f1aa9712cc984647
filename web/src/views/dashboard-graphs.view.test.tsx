// @vitest-environment jsdom
import { screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import type { GraphSeries } from "../api/types";
import { ok, refusal, renderAs, stubPanel, type Reply } from "../test/panel";
import { DashboardGraphs } from "./dashboard-graphs";

// jsdom has no canvas: the stand-in chart shows what it was given.
vi.mock("../charts/TimeChart", () => ({
  TimeChart: (p: { title: string; series: GraphSeries[]; from: number; to: number }) => (
    <p data-testid="chart">
      {p.title}: {p.to - p.from} s, {p.series.map((s) => `${s.label}=${s.points.length}`).join(" ")}
    </p>
  ),
}));

const TYPES = ["cpu", "ram", "bw", "pps", "disk", "iops"];
const LABELS: Record<string, string[]> = { cpu: ["CPU"], ram: ["RAM"], bw: ["Download", "Upload"], pps: ["RX", "TX"], disk: ["Read", "Write"], iops: ["Read", "Write"] };
const empty = (type: string, time: string): Reply => ok({ type, time_range: time, series: LABELS[type]!.map((label) => ({ label, points: [] })) });
const withPoints = (type: string, time: string): Reply =>
  ok({ type, time_range: time, series: LABELS[type]!.map((label) => ({ label, points: [{ t: "2026-01-01T00:00:00Z", v: 1.5 }] })) });

function panel(time: string, owner = "", cpu: Reply[] = []) {
  const replies: Record<string, Reply[]> = {
    "GET /api/v1/nodes?limit=200&offset=0": [ok({ rows: [], total: 0 })],
    "GET /api/v1/dashboard/backup-graph?type=backup_bw&time=30d": [ok({ type: "backup_bw", time_range: "30d", suffix: " MB/s", series: [{ label: "Disk Read", points: [] }, { label: "S3 Upload", points: [] }] })],
    "GET /api/v1/dashboard/backup-graph?type=backup_iops&time=30d": [refusal(400, "invalid_graph", "no such table: backup_metrics")],
  };
  const o = owner ? `&owner=${owner}` : "";
  for (const t of TYPES) replies[`GET /api/v1/dashboard/graph?type=${t}&time=${time}${o}`] = t === "cpu" && cpu.length ? cpu : [t === "bw" ? withPoints(t, time) : empty(t, time)];
  return replies;
}

const card = (title: string) => screen.getByTestId(`graph-${title}`);

describe("dashboard graphs", () => {
  it("shows each graph over the asked range, the empty ones as such, and a failed one with its reason", async () => {
    const seen = stubPanel(panel("24h", "", [refusal(400, "invalid_graph", 'read cluster/cpu: store closed'), withPoints("cpu", "24h")]));
    const user = userEvent.setup();
    renderAs("admin", "/", [{ path: "/", element: <DashboardGraphs /> }]);
    expect(await within(card("Bandwidth")).findByTestId("chart")).toHaveProperty("textContent", "Bandwidth: 86400 s, Download=1 Upload=1");
    expect(await within(card("RAM")).findByText("No measurements in the last 24 hours")).toBeTruthy();
    expect(await within(card("Backup throughput")).findByText("No measurements in the last 30 days")).toBeTruthy();
    expect(await within(card("Backup disk reads")).findByText("no such table: backup_metrics")).toBeTruthy();
    // A failed graph can be asked again on its own.
    await within(card("CPU")).findByText("read cluster/cpu: store closed");
    await user.click(within(card("CPU")).getByRole("button", { name: "Try again" }));
    expect(await within(card("CPU")).findByTestId("chart")).toHaveProperty("textContent", "CPU: 86400 s, CPU=1");
    expect(seen.filter((s) => s.url.includes("type=cpu"))).toHaveLength(2);
  });

  it("asks again for the range and owner chosen, and keeps them in the address", async () => {
    const replies = { ...panel("24h"), ...panel("7d"), ...panel("7d", "alice") };
    replies["GET /api/v1/dashboard/backup-graph?type=backup_bw&time=30d"] = panel("24h")["GET /api/v1/dashboard/backup-graph?type=backup_bw&time=30d"]!;
    const seen = stubPanel(replies);
    const user = userEvent.setup();
    const router = renderAs("admin", "/", [{ path: "/", element: <DashboardGraphs /> }]);
    await within(card("Bandwidth")).findByTestId("chart");

    const range = screen.getByRole("textbox", { name: "Time range" });
    await user.click(range);
    await waitFor(() => expect(range.getAttribute("aria-controls")).toBeTruthy());
    await user.click(within(document.getElementById(range.getAttribute("aria-controls")!)!).getByText("Last 7 days"));
    await waitFor(() => expect(within(card("Bandwidth")).getByTestId("chart").textContent).toBe("Bandwidth: 604800 s, Download=1 Upload=1"));
    expect(router.state.location.search).toBe("?time=7d");

    await user.type(screen.getByRole("textbox", { name: "Owner" }), " alice {Enter}");
    await waitFor(() => expect(seen.some((s) => s.url === "/api/v1/dashboard/graph?type=iops&time=7d&owner=alice")).toBe(true));
    expect(router.state.location.search).toBe("?time=7d&owner=alice");
    // The backup graphs keep their own range.
    expect(seen.filter((s) => s.url.includes("backup-graph")).every((s) => s.url.includes("time=30d"))).toBe(true);
  });
});
