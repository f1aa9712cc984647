// The flows a person goes through, driven in Debian's chromium. Each flow
// saves a screenshot of every view it passes through into the output folder.
//
// A panel object gives: baseURL, admin {username, password}, liveTaskId (a
// task that runs for a while with output once releaseTask() was called),
// overflowStage (a stage of that task in which the engine reports more than
// 100 percent), tasksServed (false while the panel answers its task routes
// and streams with 501: the flows that follow tasks are skipped then),
// enableTwoFactor(secret) and, against the real panel, smtp (the mail
// server of the test mail), vm (a VM that runs for real once started, on a
// node the browser finds through hostResolverRules).

import { appendFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { accountFlows } from "./accounts.mjs";
import { adminViewFlows } from "./admin-views.mjs";
import { containerFlows } from "./containers.mjs";
import { consoleFlows } from "./consoles.mjs";
import { fleetFlows } from "./fleet.mjs";
import { vmFlows } from "./vms.mjs";
import { vmExtraFlows } from "./vm-extras.mjs";
import { CHROMIUM, Shots, expect, signIn, signInCode, signInFully, signOut } from "./helpers.mjs";

const TOTP_SECRET = "JBSWY3DPEHPK3PXPJBSWY3DP";

// Every flow gets its own browser profile (fresh cookies) and, where the
// login throttle would carry over, its own client address: the panel takes
// the first X-Forwarded-For entry from a loopback peer as the client.
export function flows(panel, shots, tmp) {
  const base = panel.baseURL;
  const [captcha, dashboard, tasks, secondFactor, phone] = shellFlows(panel, shots, base);
  // The account flows need the real panel and its mail server; they sign
  // the administrator in with the password alone, so they come before the
  // second factor is turned on for it.
  const accounts = panel.smtp ? accountFlows(panel, shots, tmp) : [];
  // The fleet flows sign in with the password alone too.
  // The administrator's overview, logs and page addresses, and the
  // accessibility sweep over every view, run with the fleet flows' panel.
  const fleet = [...fleetFlows(panel, shots), ...adminViewFlows(panel, shots)];
  const vms = [...vmFlows(panel, shots), ...vmExtraFlows(panel, shots)];
  const containers = containerFlows(panel, shots);
  const consoles = consoleFlows(panel, shots);
  // E2E_GROUP=<name> runs one group, on a panel of its own.
  const groups = { shell: [captcha, dashboard, tasks, ...accounts, secondFactor, phone], fleet, vms, containers, consoles };
  const group = process.env.E2E_GROUP;
  if (group) {
    if (!Object.hasOwn(groups, group)) throw new Error(`no group of flows named ${group}`);
    return groups[group];
  }
  return [captcha, dashboard, tasks, ...accounts, ...fleet, ...vms, ...containers, ...consoles, secondFactor, phone];
}

function shellFlows(panel, shots, base) {
  return [
    {
      name: "a wrong password twice brings the captcha",
      async run(ctx) {
        await ctx.setExtraHTTPHeaders({ "X-Forwarded-For": "192.0.2.41" });
        const page = await ctx.newPage();
        await page.goto(base + "/tasks");
        await page.waitForURL(/\/login\?next=%2Ftasks$/);
        await page.locator('input[name="username"]').waitFor();
        await shots.take(page, "sign-in");
        await signIn(page, base, panel.admin.username, "not-the-password");
        await page.getByTestId("sign-in-error").waitFor();
        expect((await page.getByTestId("captcha-image").count()) === 0, "captcha shown after one failure");
        await page.locator('input[name="password"]').press("Enter");
        const img = page.getByTestId("captcha-image");
        await img.waitFor();
        await page.waitForFunction(() => {
          const el = document.querySelector('[data-testid="captcha-image"]');
          return el instanceof HTMLImageElement && el.complete && el.naturalWidth > 0;
        });
        const size = await img.evaluate((el) => [el.naturalWidth, el.naturalHeight]);
        expect(size[0] === 240 && size[1] === 80, `captcha picture is ${size.join("x")}, want 240x80`);
        const audio = await page.evaluate(async () => {
          const src = document.querySelector('[data-testid="captcha-image"]').getAttribute("src").replace(/\.png$/, ".wav");
          const r = await fetch(src);
          return [r.status, r.headers.get("Content-Type")];
        });
        expect(audio[0] === 200, `captcha audio answered ${audio[0]}`);
        await shots.take(page, "sign-in-captcha");
      },
    },
    {
      name: "sign in, dashboard, logout",
      async run(ctx) {
        await ctx.setExtraHTTPHeaders({ "X-Forwarded-For": "192.0.2.44" });
        const page = await ctx.newPage();
        await signIn(page, base, panel.admin.username, panel.admin.password);
        await page.getByRole("heading", { name: "Dashboard" }).waitFor();
        await shots.take(page, "dashboard");
        await signOut(page, base);
        await shots.take(page, "signed-out");
      },
    },
    {
      name: "tasks, a task's log follows live, logout",
      needsTasks: true,
      async run(ctx) {
        const page = await ctx.newPage();
        await signIn(page, base, panel.admin.username, panel.admin.password);
        await page.getByRole("heading", { name: "Dashboard" }).waitFor();
        await page.getByRole("link", { name: "Tasks", exact: true }).click();
        await page.getByRole("heading", { name: "Tasks" }).waitFor();
        await page.getByTestId(`task-row-${panel.liveTaskId}`).waitFor();
        await shots.take(page, "tasks");
        await page.getByTestId(`task-row-${panel.liveTaskId}`).focus();
        await page.keyboard.press("Enter");
        panel.releaseTask();
        const log = page.getByTestId("task-log");
        await log.waitFor();
        const lines = async () => (await log.innerText()).split("\n").filter((l) => l.trim() !== "").length;
        const first = await lines();
        await page.waitForFunction(
          (n) => (document.querySelector('[data-testid="task-log"]')?.textContent ?? "").split("\n").filter((l) => l.trim()).length > n,
          first,
          { timeout: 20_000 },
        );
        expect((await lines()) > first, "the log did not grow while the window was open");
        await shots.take(page, "task-log-live");
        if (panel.overflowStage) {
          // The engine's running percent passes 100 in this stage of the
          // task; the window shows a share of the whole.
          const stage = panel.overflowStage;
          await page.waitForFunction((st) => (document.querySelector('[data-testid="task-log"]')?.textContent ?? "").includes(st), stage, { timeout: 60_000 });
          await page.waitForTimeout(1500);
          const shown = Number(/(\d+)% · /.exec(await page.getByRole("dialog").innerText())?.[1] ?? "-1");
          expect(shown >= 0 && shown <= 100, `the window shows ${shown}% while the task runs`);
        }
        await page.getByTestId("task-status").filter({ hasText: /Complete|Failed/ }).waitFor({ timeout: 90_000 });
        await shots.take(page, "task-log-finished");
        await page.keyboard.press("Escape");
        await page.getByTestId("task-log").waitFor({ state: "detached" });
        await signOut(page, base);
      },
    },
    {
      name: "sign in with a second factor",
      async run(ctx) {
        await panel.enableTwoFactor(TOTP_SECRET);
        await ctx.setExtraHTTPHeaders({ "X-Forwarded-For": "192.0.2.42" });
        const page = await ctx.newPage();
        await signIn(page, base, panel.admin.username, panel.admin.password);
        const code = page.locator('input[name="code"]');
        await code.waitFor();
        await shots.take(page, "sign-in-code");
        await code.fill("000000");
        await code.press("Enter");
        await page.getByTestId("sign-in-error").waitFor();
        await code.fill(await signInCode(TOTP_SECRET));
        await code.press("Enter");
        await page.getByRole("heading", { name: "Dashboard" }).waitFor();
      },
    },
    {
      name: "phone-sized screen in the dark theme",
      contextOptions: { viewport: { width: 390, height: 844 }, colorScheme: "dark", isMobile: true, hasTouch: true },
      async run(ctx) {
        await ctx.setExtraHTTPHeaders({ "X-Forwarded-For": "192.0.2.43" });
        const page = await ctx.newPage();
        // The authenticator step may show late on a busy machine: wait for it
        // or the dashboard, never for a fixed time.
        await signInFully(page, base, panel.admin.username, panel.admin.password, TOTP_SECRET);
        await shots.take(page, "phone-dashboard");
        if (panel.tasksServed === false) return;
        await page.getByRole("button", { name: "Open navigation" }).click();
        await page.getByRole("link", { name: "Tasks", exact: true }).click();
        await page.getByRole("heading", { name: "Tasks" }).waitFor();
        await shots.take(page, "phone-tasks");
        panel.releaseTask();
        await page.getByTestId(`task-row-${panel.liveTaskId}`).click();
        await page.getByTestId("task-log").waitFor();
        await shots.take(page, "phone-task-log");
      },
    },
  ];
}

// Runs every flow in its own browser context (its own cookies and storage)
// of one headless chromium, which runs with a fresh profile of its own;
// returns [passed, failed].
export async function runFlows(chromium, panel, outDir, tmpDir) {
  const shots = new Shots(outDir);
  let passed = 0;
  let failed = 0;
  // E2E_ONLY=<regular expression> runs only the flows whose name matches.
  const only = process.env.E2E_ONLY ? new RegExp(process.env.E2E_ONLY) : null;
  const consoleLog = path.join(outDir, "browser-console.log");
  writeFileSync(consoleLog, "");
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-background-networking",
      "--disable-dev-shm-usage",
      "--no-first-run",
      "--disable-gpu",
      // Nodes have names, which the test's own network resolves nowhere.
      ...(panel.hostResolverRules ? [`--host-resolver-rules=${panel.hostResolverRules}`] : []),
    ],
  });
  try {
    for (const f of flows(panel, shots, tmpDir)) {
      if (only && !only.test(f.name)) continue;
      if (f.needsTasks && panel.tasksServed === false) {
        console.log(`skip ${f.name} (the panel does not serve its task routes and streams yet)`);
        continue;
      }
      if (await runOne(browser, f, shots, consoleLog)) passed++;
      else failed++;
    }
  } finally {
    await browser.close();
  }
  return [passed, failed];
}

async function runOne(browser, f, shots, consoleLog) {
  const ctx = await browser.newContext({
    viewport: { width: 1280, height: 800 },
    ignoreHTTPSErrors: true,
    // The header's activity icon pulses while any task runs, and a headless
    // browser paints every frame of it in software: about a tenth of a CPU
    // per open page, for flows that mostly wait on tasks. The application
    // stops it for users who ask for less motion.
    reducedMotion: "reduce",
    ...(f.contextOptions ?? {}),
  });
  // Generous: the groups of flows run side by side with the rest of the
  // suite, and a loaded two-core machine takes long over a first page load
  // from a panel built with sanitizers.
  ctx.setDefaultTimeout(60_000);
  // What the pages said on their consoles, for whoever reads a failed run.
  ctx.on("console", (m) => appendFileSync(consoleLog, `[${f.name}] ${m.type()}: ${m.text()}\n`));
  ctx.on("weberror", (e) => appendFileSync(consoleLog, `[${f.name}] uncaught: ${e.error().message}\n`));
  // Which request failed: the console names only the error.
  ctx.on("requestfailed", (r) =>
    appendFileSync(consoleLog, `[${f.name}] request failed: ${r.method()} ${r.url()}: ${r.failure()?.errorText}\n`),
  );
  const started = Date.now();
  try {
    await f.run(ctx);
    console.log(`ok   ${f.name} (${((Date.now() - started) / 1000).toFixed(1)} s)`);
    return true;
  } catch (e) {
    console.log(`FAIL ${f.name}: ${e instanceof Error ? e.message : e}`);
    const page = ctx.pages().at(-1);
    if (page) await shots.take(page, "failure").catch(() => undefined);
    return false;
  } finally {
    await ctx.close();
  }
}
