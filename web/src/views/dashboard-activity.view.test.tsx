// @vitest-environment jsdom
import { screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it } from "vitest";
import { ok, refusal, renderAs, stubPanel } from "../test/panel";
import { ActionLog, DashboardCounts } from "./dashboard-activity";

const row = (id: number, extra: object) => ({ id, time: "2024-02-01T10:00:00Z", username: "admin", action: "", object: "", desc: "", ...extra });

describe("dashboard overview", () => {
  it("shows the panel's counts, each a link to its list", async () => {
    stubPanel({ "GET /api/v1/dashboard/summary": [ok({ servers: 2, vms: 5, users: 3, containers: 0 })] });
    renderAs("admin", "/", [{ path: "/", element: <DashboardCounts /> }]);
    expect((await screen.findByRole("link", { name: "VMs: 5" })).getAttribute("href")).toBe("/vms");
    expect(screen.getByRole("link", { name: "Containers: 0" })).toBeTruthy();
  });

  it("pages the action log through the address and links each task", async () => {
    const seen = stubPanel({
      "GET /api/v1/dashboard/audit-log?limit=10&offset=0": [
        ok({ rows: [row(12, { desc: "Updated hostname web1", task_id: 40 }), row(11, { desc: "Created" })], total: 11 }),
      ],
      "GET /api/v1/dashboard/audit-log?limit=10&offset=10": [ok({ rows: [row(1, { time: "0001-01-01T00:00:00Z", desc: "web0" })], total: 11 })],
    });
    const user = userEvent.setup();
    const router = renderAs("admin", "/", [{ path: "/", element: <ActionLog /> }]);
    const table = await screen.findByRole("table", { name: "Action log" });
    expect(within(table).getByText("Updated hostname web1")).toBeTruthy();
    expect(within(table).getByRole("button", { name: "Open the log of task 40" })).toBeTruthy();
    await user.click(screen.getByRole("button", { name: "next page of the action log" }));
    const row1 = await screen.findByText("web0");
    // A row without a date shows none.
    expect(row1.closest("tr")?.textContent).toContain("—");
    expect(router.state.location.search).toBe("?audit_page=2");
    expect(seen).toHaveLength(2);
  });

  it("says why the panel refused the log", async () => {
    stubPanel({ "GET /api/v1/dashboard/audit-log?limit=10&offset=0": [refusal(403, "forbidden", "Admin only")] });
    renderAs("admin", "/", [{ path: "/", element: <ActionLog /> }]);
    expect(await screen.findByText("You cannot see the action log")).toBeTruthy();
  });
});
