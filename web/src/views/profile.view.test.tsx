// @vitest-environment jsdom
import { screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it } from "vitest";
import { ok, refusal, renderAs, stubPanel } from "../test/panel";
import ProfileView from "./profile";

describe("authenticator enrolment", () => {
  it("shows the route's QR code without its scripts and turns the authenticator on with a code", async () => {
    const profile = {
      user: { username: "boss", email: "b@x.io", level: "admin", is_admin: true, two_factor_enabled: false, session_security: "" },
      last_login: { ip: "N/A", date: "0", date_formatted: "No other IP detected" },
    };
    const svg = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 21 21" onload="window.pwned=1"><path d="M0 0h7v7H0z"/><script>window.pwned=2</script></svg>';
    const seen = stubPanel({
      "GET /api/v1/profile": [ok(profile), ok({ ...profile, user: { ...profile.user, two_factor_enabled: true } })],
      "GET /api/v1/profile/two-factor": [ok({ status: "Disabled", qr_code_svg: svg }), ok({ status: "Enabled" })],
      "POST /api/v1/profile/two-factor/verify": [refusal(400, "invalid_code", "Verification code is incorrect"), ok({ status: "Enabled" })],
    });
    const user = userEvent.setup();
    renderAs("admin", "/profile", [{ path: "/profile", element: <ProfileView /> }]);
    await user.click(await screen.findByRole("tab", { name: "Authenticator" }));
    const qr = await screen.findByTestId("two-factor-qr");
    await waitFor(() => expect(qr.querySelector("path")).toBeTruthy());
    expect(qr.innerHTML).not.toMatch(/script|onload/);
    await user.type(screen.getByLabelText("Code"), "000000{Enter}");
    expect(await screen.findByText("Verification code is incorrect")).toBeTruthy();
    await user.clear(screen.getByLabelText("Code"));
    await user.type(screen.getByLabelText("Code"), "123456{Enter}");
    expect(await screen.findByText(/asks for a code from your authenticator app/)).toBeTruthy();
    expect(seen.filter((s) => s.url.endsWith("/verify")).map((s) => JSON.parse(s.body))).toEqual([{ code: "000000" }, { code: "123456" }]);
  });
});
