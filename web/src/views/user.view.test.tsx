// @vitest-environment jsdom
import { screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it } from "vitest";
import { ok, refusal, renderAs, stubPanel } from "../test/panel";
import UserView from "./user";

describe("account page", () => {
  const detail = {
    user: {
      id: 2, username: "bob", email: "bob@x.io", level: "reseller", login_status: "active", suspended_reason: "", registered: 1700000001,
      plan_vm_limit: "unlimited", plan_disk_quota: "unlimited", plan_memory: "unlimited", plan_cpu_percent: "unlimited", plan_bandwidth: "unlimited",
      plan_port_speed: "unlimited", plan_ip_limit: "unlimited", plan_ipv6_limit: "unlimited", plan_disk_speed: "unlimited", plan_disk_iops: "unlimited",
      allow_unowned_pools: "0", permissions: null, last_login_date: "never", last_login_ipaddress: "none",
      usage: { physical_nodes: 0, disk: 0, ram: 0, ipv4: 0 },
    },
    vm_count: 0,
  };

  it("asks before deleting, names the account, and shows the route's refusal in the dialog", async () => {
    const seen = stubPanel({
      "GET /api/v1/users/bob": [ok(detail)],
      "DELETE /api/v1/users/bob": [refusal(400, "user_has_vms", "User has VMs and cannot be deleted")],
    });
    const user = userEvent.setup();
    renderAs("admin", "/users/bob", [{ path: "/users/:name", element: <UserView /> }]);
    await user.click(await screen.findByRole("button", { name: "Delete" }));
    const dialog = await screen.findByRole("dialog", { name: "Delete bob" });
    expect(seen.some((s) => s.method === "DELETE")).toBe(false);
    await user.click(within(dialog).getByRole("button", { name: "Delete" }));
    expect(await within(dialog).findByText("User has VMs and cannot be deleted")).toBeTruthy();
  });

  it("saves only the changed limits, and refuses a bad one before sending", async () => {
    const seen = stubPanel({
      "GET /api/v1/users/bob": [ok(detail), ok(detail)],
      "PUT /api/v1/users/bob/settings/plan_memory": [{ status: 204 }],
    });
    const user = userEvent.setup();
    renderAs("admin", "/users/bob", [{ path: "/users/:name", element: <UserView /> }]);
    await user.click(await screen.findByRole("tab", { name: "Limits" }));
    const memory = await screen.findByLabelText("Memory");
    await user.clear(memory);
    await user.type(memory, "Unlimited");
    await user.click(screen.getByRole("button", { name: "Save limits" }));
    expect(await screen.findByText("users: invalid value for setting")).toBeTruthy();
    await user.clear(memory);
    await user.type(memory, "2048");
    await user.click(screen.getByRole("button", { name: "Save limits" }));
    expect(await screen.findByText("Saved.")).toBeTruthy();
    const puts = seen.filter((s) => s.method === "PUT");
    expect(puts.map((p) => [p.url, new URLSearchParams(p.body).get("value")])).toEqual([["/api/v1/users/bob/settings/plan_memory", "2048"]]);
  });
});
