// The account flows: an administrator creates a reseller, the reseller
// creates a plan and enrols an authenticator from the page's QR code, an
// IPv4 pool is created and filled, the SMTP settings are saved and a test
// mail reaches a real SMTP server. The flows run in this order: each later
// one builds on what the earlier ones made.

import path from "node:path";
import { decodeQr, expect, signIn, signInCode, signInFully, signOut, totp } from "./helpers.mjs";

const RESELLER = { username: "rita", password: "rita-e2e-login-7", email: "rita@example.test" };
const PLAN = "small";
const POOL = "e2e-pool";
const ADDRESSES = ["198.51.100.10", "198.51.100.11", "198.51.100.12"];
const ADMIN_MAIL = "admin@example.test";

export function accountFlows(panel, shots, tmp) {
  const base = panel.baseURL;
  const admin = panel.admin;
  const nav = (page, name) => page.getByRole("navigation").getByRole("link", { name, exact: true }).click();
  return [
    {
      name: "an administrator creates a reseller and sets its login password",
      async run(ctx) {
        const page = await ctx.newPage();
        await signInFully(page, base, admin.username, admin.password);
        await nav(page, "Users");
        await page.getByRole("heading", { name: "Users", exact: true }).waitFor();
        await page.getByTestId(`user-row-${admin.username}`).waitFor();
        await shots.take(page, "users");
        await page.getByRole("button", { name: "New user" }).click();
        const dialog = page.getByRole("dialog", { name: "New user" });
        await dialog.getByLabel("Username").fill(RESELLER.username);
        await dialog.getByLabel("E-mail").fill(RESELLER.email);
        expect((await dialog.getByRole("textbox", { name: "Level" }).inputValue()) === "Reseller", "a new account is not a reseller by default");
        await shots.take(page, "users-new");
        await dialog.getByLabel("Username").press("Enter");
        await page.waitForURL(new RegExp(`/users/${RESELLER.username}$`));
        await page.getByRole("heading", { name: RESELLER.username, exact: true }).waitFor();
        await page.getByText(RESELLER.email).waitFor();
        await shots.take(page, "user-overview");
        await page.getByRole("tab", { name: "Login password" }).click();
        await page.getByLabel("New login password").fill(RESELLER.password);
        await page.getByLabel("Repeat").fill(RESELLER.password);
        await page.getByRole("button", { name: "Set password" }).click();
        await page.getByText("The password was set.").waitFor();
        await shots.take(page, "user-login-password");
        await nav(page, "Users");
        await page.getByTestId(`user-row-${RESELLER.username}`).waitFor();
        await signOut(page, base);
      },
    },
    {
      name: "the reseller signs in and creates a plan",
      async run(ctx) {
        const page = await ctx.newPage();
        await signInFully(page, base, RESELLER.username, RESELLER.password);
        await shots.take(page, "reseller-dashboard");
        // A reseller's navigation: no IP pools.
        expect((await page.getByRole("navigation").getByRole("link", { name: "IP pools" }).count()) === 0, "the reseller is shown the IP pools");
        await nav(page, "Settings");
        await page.getByRole("heading", { name: "Settings", exact: true }).waitFor();
        await shots.take(page, "reseller-settings");
        await page.getByRole("link", { name: "Plans" }).click();
        await page.getByRole("heading", { name: "Plans", exact: true }).waitFor();
        await page.getByRole("button", { name: "New plan" }).click();
        const dialog = page.getByRole("dialog", { name: "New plan" });
        await dialog.getByLabel("Name").fill(PLAN);
        await dialog.getByLabel("Memory").fill("2048");
        await dialog.getByLabel("Disk quota").fill("40");
        await dialog.getByText(`Stored as ${RESELLER.username}_${PLAN}`).waitFor();
        await shots.take(page, "plan-new");
        await dialog.getByRole("button", { name: "Create" }).click();
        await dialog.waitFor({ state: "detached" });
        const row = page.getByTestId(`plan-row-${RESELLER.username}_${PLAN}`);
        await row.waitFor();
        expect((await row.innerText()).includes("2048"), `the new plan's row shows no memory: ${await row.innerText()}`);
        await shots.take(page, "plans");
        await signOut(page, base);
      },
    },
    {
      name: "the reseller enrols an authenticator from the QR code and signs in with it",
      async run(ctx) {
        await ctx.setExtraHTTPHeaders({ "X-Forwarded-For": "192.0.2.52" });
        const page = await ctx.newPage();
        await signInFully(page, base, RESELLER.username, RESELLER.password);
        await nav(page, "Profile");
        await page.getByRole("tab", { name: "Authenticator" }).click();
        const qr = page.getByTestId("two-factor-qr");
        await qr.locator("svg path, svg rect").first().waitFor();
        await shots.take(page, "profile-authenticator");
        // What a phone would read from the screen.
        const picture = path.join(tmp, "qr.png");
        await qr.screenshot({ path: picture });
        const uri = new URL(decodeQr(picture));
        expect(uri.protocol === "otpauth:" && uri.host === "totp", `the QR code holds ${uri}`);
        const secret = uri.searchParams.get("secret");
        expect(/^[A-Z2-7]{16,}=*$/.test(secret ?? ""), `the QR code's secret is ${secret}`);

        await page.getByRole("textbox", { name: "Code" }).fill(totp(secret));
        await page.getByRole("button", { name: "Turn on" }).click();
        await page.getByText("Sign-in asks for a code from your authenticator app.").waitFor();
        await shots.take(page, "profile-authenticator-on");
        await signOut(page, base);

        await signIn(page, base, RESELLER.username, RESELLER.password);
        const code = page.locator('input[name="code"]');
        await code.waitFor();
        await code.fill(await signInCode(secret));
        await code.press("Enter");
        await page.getByRole("heading", { name: "Dashboard", exact: true }).waitFor();

        // Turning it off asks for proof: the password, here.
        await nav(page, "Profile");
        await page.getByRole("tab", { name: "Authenticator" }).click();
        await page.getByRole("button", { name: "Turn off" }).click();
        const dialog = page.getByRole("dialog", { name: "Turn off the authenticator" });
        await dialog.getByLabel("Current password").fill("not-the-password");
        await dialog.getByLabel("Current password").press("Enter");
        await dialog.getByText("Current password is incorrect").waitFor();
        await shots.take(page, "profile-authenticator-off-refused");
        await dialog.getByLabel("Current password").fill(RESELLER.password);
        await dialog.getByLabel("Current password").press("Enter");
        await dialog.waitFor({ state: "detached" });
        await qr.locator("svg path, svg rect").first().waitFor();
        await signOut(page, base);
        await signInFully(page, base, RESELLER.username, RESELLER.password);
      },
    },
    {
      name: "an IPv4 pool is created and filled",
      async run(ctx) {
        const page = await ctx.newPage();
        await signInFully(page, base, admin.username, admin.password);
        await nav(page, "IP pools");
        await page.getByRole("heading", { name: "IP pools", exact: true }).waitFor();
        await page.getByRole("button", { name: "New IPv4 pool" }).click();
        const dialog = page.getByRole("dialog", { name: "New IPv4 pool" });
        await dialog.getByLabel("Name").fill(POOL);
        await dialog.getByLabel("Name").press("Enter");
        await dialog.waitFor({ state: "detached" });
        // A new pool opens on its own page.
        await page.getByRole("heading", { name: `IPv4 pool ${POOL}` }).waitFor();
        await page.waitForURL(/\/ip-pools\/ipv4\/\d+$/);
        await page.getByLabel("Add addresses").fill([...ADDRESSES, "not-an-address"].join("\n"));
        await page.getByText("Not usable, will be skipped: not-an-address").waitFor();
        await shots.take(page, "ip-pool-add");
        await page.getByRole("button", { name: `Add ${ADDRESSES.length}` }).click();
        await page.getByRole("status").filter({ hasText: `${ADDRESSES.length} addresses added` }).waitFor();
        const table = page.getByRole("table", { name: "Addresses" });
        for (const a of ADDRESSES) await table.getByText(a, { exact: true }).waitFor();
        await shots.take(page, "ip-pool");
        await nav(page, "IP pools");
        // The list may first show what it held before the addresses were
        // added, until its re-read after the change arrives.
        const row = page.getByTestId(`ipv4-pool-${POOL}`);
        await row.filter({ hasText: `of ${ADDRESSES.length}` }).waitFor();
        await shots.take(page, "ip-pools");
      },
    },
    {
      name: "the settings pages, server pools and an IPv6 pool, for review",
      async run(ctx) {
        const page = await ctx.newPage();
        await signInFully(page, base, admin.username, admin.password);
        for (const [url, heading, shot] of [
          ["/settings", "Settings", "settings"],
          ["/settings/general", "General settings", "settings-general"],
          ["/settings/api-access", "API access", "api-access"],
          ["/settings/server-pools", "Server pools", "server-pools"],
        ]) {
          await page.goto(base + url);
          await page.getByRole("heading", { name: heading, exact: true }).waitFor();
          await page.waitForLoadState("networkidle");
          await shots.take(page, shot);
        }
        await page.goto(base + "/ip-pools?family=ipv6");
        await page.getByRole("button", { name: "New IPv6 pool" }).click();
        const dialog = page.getByRole("dialog", { name: "New IPv6 pool" });
        await dialog.getByLabel("Base address").fill("2001:db8::");
        await dialog.getByLabel("Base address").press("Enter");
        await dialog.waitFor({ state: "detached" });
        await page.waitForURL(/\/ip-pools\/ipv6\/\d+$/);
        await page.getByText("2001:db8::/48").first().waitFor();
        await shots.take(page, "ip-pool-v6");
      },
    },
    {
      name: "the SMTP settings are saved and a test mail reaches the mail server",
      async run(ctx) {
        const smtp = panel.smtp;
        const page = await ctx.newPage();
        await signInFully(page, base, admin.username, admin.password);
        // The test mail goes to the administrator's own address.
        await nav(page, "Profile");
        await page.getByLabel("E-mail").fill(ADMIN_MAIL);
        await page.getByRole("button", { name: "Save" }).click();
        await page.getByText("Saved.").waitFor();

        await nav(page, "Settings");
        await page.getByRole("link", { name: "SMTP" }).click();
        await page.getByRole("heading", { name: "SMTP", exact: true }).waitFor();
        await page.getByLabel("Host").fill("127.0.0.1");
        await page.getByLabel("Port").fill(String(smtp.port));
        await page.getByLabel("Sender address").fill("panel@example.test");
        await page.getByRole("switch", { name: "Use TLS" }).setChecked(false, { force: true });
        await page.getByRole("button", { name: "Save", exact: true }).click();
        await page.getByText("Saved.").waitFor();
        await shots.take(page, "settings-smtp");
        // What was saved is what the page shows after a fresh load.
        await page.reload();
        await page.getByLabel("Host").waitFor();
        expect((await page.getByLabel("Port").inputValue()) === String(smtp.port), "the port was not saved");

        await page.getByRole("button", { name: "Send test mail" }).click();
        await page.getByRole("status").filter({ hasText: `Test email sent to ${ADMIN_MAIL}` }).waitFor();
        await shots.take(page, "settings-smtp-test-mail");
        const until = Date.now() + 10_000;
        let got;
        while (!(got = smtp.messages().find((m) => m.to.includes(ADMIN_MAIL))) && Date.now() < until) await page.waitForTimeout(200);
        expect(got, `no mail to ${ADMIN_MAIL} reached the SMTP server (${smtp.messages().length} messages)`);
        expect(got.from === "panel@example.test", `the test mail came from ${got.from}`);
        expect(/Subject: \[Tavrinx\] SMTP Test Email/.test(got.text), `the test mail reads:\n${got.text}`);
      },
    },
  ];
}
