// @vitest-environment jsdom
import { screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it } from "vitest";
import { ok, renderAs, stubPanel } from "../test/panel";
import UsersView from "./users";

const bob = {
  id: 2, username: "bob", level: "reseller", email: "bob@x.io", login_status: "active", registered: "1700000001",
  plan_vm_limit: "unlimited", plan_memory: "", plan_disk_quota: "", plan_bandwidth: "", plan_ip_limit: "", vm_count: 0,
};
describe("user list", () => {
  it("checks a new account's name before sending it, then opens its page", async () => {
    const seen = stubPanel({
      "GET /api/v1/users?limit=50&offset=0": [ok([bob], { count: 1, total: 1 }), ok([bob], { count: 1, total: 1 })],
      "POST /api/v1/users": [ok({ status: "ok", username: "shop1" })],
    });
    const user = userEvent.setup();
    const router = renderAs("admin", "/users", [{ path: "/users", element: <UsersView /> }]);
    expect(await screen.findByTestId("user-row-bob")).toBeTruthy();
    await user.click(screen.getByRole("button", { name: "New user" }));
    const dialog = await screen.findByRole("dialog");
    await user.type(within(dialog).getByLabelText(/username/i), "1shop{Enter}");
    expect(await within(dialog).findByText(/start with a letter/)).toBeTruthy();
    expect(seen.some((s) => s.method === "POST")).toBe(false);
    await user.clear(within(dialog).getByLabelText(/username/i));
    await user.type(within(dialog).getByLabelText(/username/i), " shop1 {Enter}");
    await waitFor(() => expect(router.state.location.pathname).toBe("/users/shop1"));
    const post = seen.find((s) => s.method === "POST");
    expect(Object.fromEntries(new URLSearchParams(post?.body))).toEqual({ username: "shop1", email: "", level: "reseller" });
  });
});
