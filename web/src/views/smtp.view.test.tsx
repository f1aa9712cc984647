// @vitest-environment jsdom
import { screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it } from "vitest";
import { ok, refusal, renderAs, stubPanel } from "../test/panel";
import SmtpSettingsView from "./settings-smtp";

describe("SMTP page", () => {
  it("sends TLS as 0 and shows the test mail's answer or refusal", async () => {
    const smtp = { smtp_host: "mail.x.io", smtp_port: "587", smtp_user: "", smtp_from: "p@x.io", smtp_tls: "true" };
    const seen = stubPanel({
      "GET /api/v1/settings/smtp": [ok(smtp), ok({ ...smtp, smtp_tls: "false" })],
      "PUT /api/v1/settings/smtp/smtp_tls": [{ status: 204 }],
      "POST /api/v1/settings/smtp/test": [
        refusal(400, "smtp_test_failed", "Failed to send test email: TLS dial failed: refused"),
        ok({ message: "Test email sent to boss@x.io" }),
      ],
    });
    const user = userEvent.setup();
    renderAs("admin", "/settings/smtp", [{ path: "/settings/smtp", element: <SmtpSettingsView /> }]);
    await user.click(await screen.findByRole("switch", { name: "Use TLS" }));
    await user.click(screen.getByRole("button", { name: "Save" }));
    expect(await screen.findByText("Saved.")).toBeTruthy();
    expect(seen.find((s) => s.method === "PUT")?.body).toBe("value=0");
    await user.click(screen.getByRole("button", { name: "Send test mail" }));
    expect(await screen.findByText("Failed to send test email: TLS dial failed: refused")).toBeTruthy();
    await user.click(screen.getByRole("button", { name: "Send test mail" }));
    expect(await screen.findByText("Test email sent to boss@x.io")).toBeTruthy();
  });
});
