// What every flow uses: the browser, screenshots, checks, codes, signing in
// and out.

import { spawnSync } from "node:child_process";
import { mkdirSync, readFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";

// Chromium's headless shell: the same engine without the full browser's
// layers, a fifth less CPU over a group of flows.
export const CHROMIUM = process.env.CHROMIUM || "/usr/lib/chromium/chromium-headless-shell";

// The current code of an authenticator secret (Base32).
export function totp(secret) {
  const r = spawnSync("oathtool", ["--totp", "-b", secret], { encoding: "utf8" });
  if (r.status !== 0) throw new Error(`oathtool failed: ${r.stderr}`);
  return r.stdout.trim();
}

// The panel takes each authenticator code once per account, so a sign-in
// that follows another with the same secret within one 30 s step waits for
// the next step (and never answers in a step's last seconds, where the code
// could turn over on its way).
const lastSignInStep = new Map();
export async function signInCode(secret) {
  for (;;) {
    const now = Date.now() / 1000;
    const step = Math.floor(now / 30);
    if ((lastSignInStep.get(secret) ?? -1) < step && now - step * 30 < 27) {
      lastSignInStep.set(secret, step);
      return totp(secret);
    }
    await new Promise((resolve) => setTimeout(resolve, 500));
  }
}

export class Shots {
  constructor(dir) {
    this.dir = dir;
    mkdirSync(dir, { recursive: true });
    this.n = 0;
  }
  async take(page, name) {
    this.n++;
    const file = path.join(this.dir, `${String(this.n).padStart(2, "0")}-${name}.png`);
    await page.screenshot({ path: file, fullPage: false });
    return file;
  }
}

export function expect(cond, what) {
  if (!cond) throw new Error(what);
}

export async function signIn(page, base, user, password) {
  await page.goto(base + "/login");
  await page.locator('input[name="username"]').fill(user);
  await page.locator('input[name="password"]').fill(password);
  await page.locator('input[name="password"]').press("Enter");
}

export async function signOut(page, base) {
  await page.getByTestId("account-menu").click();
  await page.getByRole("menuitem", { name: "Sign out" }).click();
  await page.waitForURL(/\/login/);
  await page.goto(base + "/tasks");
  await page.waitForURL(/\/login/);
}

// Signs in and waits for the dashboard; answers the authenticator step with
// a code of `secret` when the panel asks for one.
export async function signInFully(page, base, user, password, secret) {
  await signIn(page, base, user, password);
  const code = page.locator('input[name="code"]');
  const dashboard = page.getByRole("heading", { name: "Dashboard" });
  await code.or(dashboard).first().waitFor();
  if (await code.isVisible()) {
    expect(secret, `${user}: the panel asks for an authenticator code`);
    await code.fill(await signInCode(secret));
    await code.press("Enter");
  }
  await dashboard.waitFor();
}

// A new page of the flow's browser profile, signed in as `account` (the
// panel's administrator unless named) from its own client address
// (`forwardedFor`), so that the login throttle of one flow never reaches
// another.
export async function signedIn(ctx, panel, forwardedFor, account = panel.admin) {
  await ctx.setExtraHTTPHeaders({ "X-Forwarded-For": forwardedFor });
  const page = await ctx.newPage();
  await signInFully(page, panel.baseURL, account.username, account.password);
  return page;
}

// Opens a view from the navigation (behind its button on a narrow screen)
// and waits for its heading, which bears the link's name.
export async function openView(page, link) {
  const nav = page.getByRole("button", { name: "Open navigation" });
  if (await nav.isVisible()) await nav.click();
  await page.getByRole("navigation").getByRole("link", { name: link, exact: true }).click();
  await page.getByRole("heading", { name: link, exact: true }).waitFor();
}

// The text a QR code picture holds, read by zbarimg.
export function decodeQr(png) {
  const r = spawnSync("zbarimg", ["--quiet", "--raw", "-Sdisable", "-Sqrcode.enable", png], { encoding: "utf8" });
  if (r.status !== 0) throw new Error(`zbarimg read no QR code from ${png} (status ${r.status}): ${r.stderr}`);
  return r.stdout.trim();
}

// Checks the page as it stands with axe; a serious or critical violation
// fails the flow, naming the rule and the first elements it found. The
// checker stays in the page between the checks of the views it passes
// through: loading it for every check, and merging each check's results in
// a blank page of its own, cost most of a check. The views hold no frames,
// so the top document is the whole page.
let axeSource = null;
export async function checkAccessibility(page, what) {
  axeSource ??= readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
  if (!(await page.evaluate(() => typeof window.axe?.run === "function"))) await page.evaluate(axeSource);
  const violations = await page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ["violations"] });
    return r.violations.map((v) => ({ id: v.id, impact: v.impact, targets: v.nodes.map((n) => n.target.join(" ")) }));
  });
  const bad = violations.filter((v) => v.impact === "serious" || v.impact === "critical");
  expect(bad.length === 0, `${what}: ${bad.map((v) => `${v.id} (${v.impact}) at ${v.targets.slice(0, 3).join(", ")}`).join("; ")}`);
}
