// @vitest-environment jsdom
import { screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it } from "vitest";
import { ok, refusal, renderAs, stubPanel } from "../test/panel";
import LogsView from "./settings-logs";

const routes = [{ path: "/settings/logs", element: <LogsView /> }];

describe("settings logs", () => {
  it("lists the login log, then the tab asked for, with its page in the address", async () => {
    const seen = stubPanel({
      "GET /api/v1/logs?type=login&limit=50&offset=0": [
        ok({ rows: [{ id: 3, time: "2024-02-01T10:00:00Z", extra: { username: "admin", level: "admin", ip_address: "192.0.2.7", hostname: "" } }], total: 1 }),
      ],
      "GET /api/v1/logs?type=action&limit=50&offset=0": [
        ok({ rows: [{ id: 9, time: "2024-02-01T10:00:00Z", extra: { username: "bob", object: "web1", action: "Start VM", error: "", task_id: 12 } }], total: 51 }),
      ],
      "GET /api/v1/logs?type=action&limit=50&offset=50": [ok({ rows: [], total: 51 })],
    });
    const user = userEvent.setup();
    const router = renderAs("admin", "/settings/logs", routes);
    const table = await screen.findByRole("table", { name: "Logins" });
    expect(within(table).getByText("192.0.2.7")).toBeTruthy();
    await user.click(screen.getByRole("tab", { name: "VM actions" }));
    const actions = await screen.findByRole("table", { name: "VM actions" });
    expect(within(actions).getByRole("button", { name: "Open the log of task 12" })).toBeTruthy();
    expect(router.state.location.search).toBe("?type=action");
    await user.click(screen.getByRole("button", { name: "next page" }));
    await screen.findByText("51 entries");
    expect(router.state.location.search).toBe("?type=action&page=2");
    expect(seen.map((s) => s.url)).toContain("/api/v1/logs?type=action&limit=50&offset=50");
  });

  it("says why when the panel refuses, and what the log is for when it is empty", async () => {
    stubPanel({
      "GET /api/v1/logs?type=alerts&limit=50&offset=0": [refusal(403, "forbidden", "Admin only")],
      "GET /api/v1/logs?type=task&limit=50&offset=0": [ok({ rows: [], total: 0 })],
    });
    const user = userEvent.setup();
    renderAs("admin", "/settings/logs?type=alerts", routes);
    expect(await screen.findByText("You cannot see the alerts")).toBeTruthy();
    expect(screen.getByText("Admin only")).toBeTruthy();
    await user.click(screen.getByRole("tab", { name: "Tasks" }));
    expect(await screen.findByText("No tasks yet")).toBeTruthy();
  });
});
