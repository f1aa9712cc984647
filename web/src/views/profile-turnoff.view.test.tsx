// @vitest-environment jsdom
import { screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it } from "vitest";
import { ok, refusal, renderAs, stubPanel } from "../test/panel";
import ProfileView from "./profile";

describe("turning the authenticator off", () => {
  it("sends the password or a code as the route asks, and shows its refusal in the dialog", async () => {
    const user0 = { username: "boss", email: "b@x.io", level: "admin", is_admin: true, two_factor_enabled: true, session_security: "" };
    const profile = { user: user0, last_login: { ip: "N/A", date: "0", date_formatted: "No other IP detected" } };
    const off = { ...profile, user: { ...user0, two_factor_enabled: false } };
    const seen = stubPanel({
      "GET /api/v1/profile": [ok(profile), ok(off)],
      "GET /api/v1/profile/two-factor": [ok({ status: "Enabled" }), ok({ status: "Disabled", qr_code_svg: '<svg xmlns="http://www.w3.org/2000/svg"><path d="M0 0h7v7H0z"/></svg>' })],
      "DELETE /api/v1/profile/two-factor": [
        refusal(401, "invalid_current_password", "Current password is incorrect"),
        refusal(400, "invalid_code", "Verification code is incorrect"),
        { status: 204 },
      ],
    });
    const user = userEvent.setup();
    renderAs("admin", "/profile", [{ path: "/profile", element: <ProfileView /> }]);
    await user.click(await screen.findByRole("tab", { name: "Authenticator" }));
    await user.click(await screen.findByRole("button", { name: "Turn off" }));
    const dialog = await screen.findByRole("dialog", { name: "Turn off the authenticator" });

    // Nothing is sent without a proof.
    await user.click(within(dialog).getByRole("button", { name: "Turn off" }));
    expect(await within(dialog).findByText("Current password is required")).toBeTruthy();

    await user.type(within(dialog).getByLabelText("Current password"), "wrong{Enter}");
    expect(await within(dialog).findByText("Current password is incorrect")).toBeTruthy();
    // A refused password is not a lost session: the dialog stays.
    expect(screen.getByRole("dialog", { name: "Turn off the authenticator" })).toBeTruthy();

    await user.click(within(dialog).getByText("Code from the app"));
    await user.type(within(dialog).getByLabelText("Code"), "000000{Enter}");
    expect(await within(dialog).findByText("Verification code is incorrect")).toBeTruthy();
    await user.clear(within(dialog).getByLabelText("Code"));
    await user.type(within(dialog).getByLabelText("Code"), " 123456 {Enter}");

    // Off: the page offers a fresh enrolment.
    await waitFor(() => expect(screen.queryByRole("dialog", { name: "Turn off the authenticator" })).toBeNull());
    expect(await screen.findByTestId("two-factor-qr")).toBeTruthy();
    const sent = seen.filter((s) => s.method === "DELETE").map((s) => JSON.parse(s.body));
    expect(sent).toEqual([{ current_password: "wrong" }, { code: "000000" }, { code: "123456" }]);
  });
});
