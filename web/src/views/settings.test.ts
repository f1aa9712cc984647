import { describe, expect, it } from "vitest";
import { generalChanges } from "./settings-general";
import { smtpChanges } from "./settings-smtp";

const smtp = { smtp_host: "mail.x.io", smtp_port: "587", smtp_user: "", smtp_from: "panel@x.io", smtp_tls: "true" };

describe("settings pages", () => {
  it("sends nothing when nothing changed, and keeps the stored password on an empty field", () => {
    expect(smtpChanges(smtp, { ...smtp, smtp_pass: "", tls: true })).toEqual([]);
  });

  it("sends the changed SMTP keys trimmed, the password as typed and TLS as 1 or 0", () => {
    expect(smtpChanges(smtp, { ...smtp, smtp_host: " relay.x.io ", smtp_pass: " p w ", tls: false })).toEqual([
      ["smtp_host", "relay.x.io"],
      ["smtp_pass", " p w "],
      ["smtp_tls", "0"],
    ]);
    expect(smtpChanges({ ...smtp, smtp_tls: "false" }, { ...smtp, smtp_pass: "", tls: true })).toEqual([["smtp_tls", "1"]]);
  });

  it("sends the address locks as 1 or 0, never true or false", () => {
    const s = { domain: "x.io", session_ip_lock: "false", session_ip_lock_force: "true", default_iso_quota_gb: "5" };
    expect(generalChanges(s, { lock: false, force: true, iso: "5" })).toEqual([]);
    expect(generalChanges(s, { lock: true, force: false, iso: " 10 " })).toEqual([
      ["session_ip_lock", "1"],
      ["session_ip_lock_force", "0"],
      ["default_iso_quota_gb", "10"],
    ]);
  });
});
