// The administrator's overview and records: the dashboard's object counts
// and action log, the settings logs (logins, VM actions, alerts, tasks), the
// panel's page addresses of VM creation and node registration, and what the
// node's monitor and root key actions do on a node; then an accessibility
// sweep with axe over every view path of the application.

import { AxeBuilder } from "@axe-core/playwright";
import { readFileSync } from "node:fs";
import path from "node:path";
import { expect, signedIn } from "./helpers.mjs";

// Every address of a view, the new ones included. Details are of objects
// every panel of the flows holds: the administrator, the test node and the
// container on the VM node.
function viewPaths(panel) {
  return [
    "/",
    "/vms",
    "/vms/new",
    "/vm/create",
    "/containers",
    "/containers/new",
    "/containers/registries",
    ...(panel.containers ? [`/containers/${panel.containers.existing}`] : []),
    "/tasks",
    "/users",
    `/users/${panel.admin.username}`,
    "/nodes",
    "/node/add",
    ...(panel.syslog ? [`/nodes/${panel.syslog.node}`] : []),
    "/isos",
    "/backups",
    "/templates",
    "/syslog",
    "/ip-pools",
    "/settings",
    "/settings/general",
    "/settings/smtp",
    "/settings/plans",
    "/settings/server-pools",
    "/settings/api-access",
    "/settings/logs",
    "/settings/logs?type=action",
    "/settings/logs?type=alerts",
    "/settings/logs?type=task",
    "/profile",
    "/no-such-view",
  ];
}

// The serious and critical violations axe finds on the page as it stands.
// The views hold no frames, so axe runs once in the page itself instead of
// once per frame with the results merged in a blank page.
async function axeViolations(page) {
  const r = await new AxeBuilder({ page }).setLegacyMode(true).analyze();
  return r.violations
    .filter((v) => v.impact === "serious" || v.impact === "critical")
    .map((v) => `${v.id} (${v.impact}) at ${v.nodes.slice(0, 3).map((n) => n.target.join(" ")).join(", ")}`);
}

async function expectAccessible(page, what) {
  const bad = await axeViolations(page);
  expect(bad.length === 0, `${what}: ${bad.join("; ")}`);
}

// A view has settled once its heading (or the error that stands in for
// it) shows and nothing on it still loads.
async function settled(page) {
  await page.locator("main h1, main [role=alert]").first().waitFor();
  await page
    .waitForFunction(() => !document.querySelector('[aria-busy="true"], .mantine-Skeleton-root'), null, { timeout: 20_000 })
    .catch(() => undefined);
}

function counts(panel) {
  const [servers, vms, users, containers] = panel
    .sql("SELECT (SELECT COUNT(*) FROM nodes), (SELECT COUNT(*) FROM vm), (SELECT COUNT(*) FROM users), (SELECT COUNT(*) FROM containers);")
    .trim()
    .split("|")
    .map(Number);
  return { servers, vms, users, containers };
}

export function adminViewFlows(panel, shots) {
  const base = panel.baseURL;
  return [
    {
      name: "dashboard counts and action log, settings logs, the page addresses of VM creation and node registration and the earlier ones of a VM, node and account",
      async run(ctx) {
        const page = await signedIn(ctx, panel, "192.0.2.56");
        const real = typeof panel.sql === "function" && panel.vm;
        if (real) {
          // A VM whose host name the administrator changes: the panel
          // records the action in its action log.
          panel.vm.add();
          const status = await page.evaluate(async (name) => {
            const r = await fetch(`/api/v1/vms/${name}/hostname`, {
              method: "POST",
              headers: { "Content-Type": "application/x-www-form-urlencoded" },
              body: new URLSearchParams({ hostname: "renamed.example.test" }).toString(),
            });
            return r.status;
          }, panel.vm.name);
          expect(status === 200, `changing the VM's host name answered ${status}`);
          // A disk alert of the test node, as its SMART check writes one.
          panel.sql(
            `INSERT INTO alerts (node, created_at, updated, message) VALUES ((SELECT id FROM nodes WHERE hostname = '${panel.syslog.node}'), CAST(strftime('%s','now') AS INTEGER), CAST(strftime('%s','now') AS INTEGER), 'sdb: 8 reallocated sectors');`,
          );
          await page.reload();
        }

        // The counts are the panel's own.
        const cards = page.getByTestId("dashboard-counts");
        await cards.getByTestId("count-servers").waitFor();
        if (real) {
          const want = counts(panel);
          for (const [k, n] of Object.entries(want)) {
            const shown = Number(await cards.getByTestId(`count-${k}`).innerText());
            expect(shown === n, `the dashboard counts ${shown} ${k}, the panel holds ${n}`);
          }
        }
        const log = page.getByRole("table", { name: "Action log" });
        if (real) {
          await log.getByText(`Updated hostname ${panel.vm.name}`).waitFor({ timeout: 60_000 });
          const total = Number(panel.sql("SELECT COUNT(*) FROM logs_vmaction;").trim());
          await page.getByTestId("audit-total").filter({ hasText: `${total} action` }).waitFor();
        } else {
          await log.or(page.getByText("No actions yet")).first().waitFor();
        }
        await shots.take(page, "dashboard-counts");
        await log.or(page.getByText("No actions yet")).first().scrollIntoViewIfNeeded();
        await shots.take(page, "dashboard-action-log");
        await expectAccessible(page, "dashboard with counts and action log");

        // A count leads to its list, by keyboard.
        await page.getByRole("link", { name: /^Nodes: \d+$/ }).focus();
        await page.keyboard.press("Enter");
        await page.waitForURL(/\/nodes$/);

        // Settings → Logs; each kind of log in its own tab.
        await page.goto(base + "/settings");
        await page.getByRole("link", { name: "Logs" }).click();
        await page.getByRole("heading", { name: "Logs", exact: true }).waitFor();
        const logins = page.getByRole("table", { name: "Logins" });
        await logins.getByText("192.0.2.56").first().waitFor();
        if (real) {
          const total = Number(panel.sql("SELECT COUNT(*) FROM logs_login;").trim());
          await page.getByTestId("log-total").filter({ hasText: `${total} entr` }).waitFor();
        }
        await shots.take(page, "logs-logins");
        await expectAccessible(page, "login log");

        // The tabs follow the arrow keys, and the address keeps the one shown.
        await page.getByRole("tab", { name: "Logins" }).focus();
        await page.keyboard.press("ArrowRight");
        await page.waitForURL(/type=action/);
        const actions = page.getByRole("table", { name: "VM actions" });
        if (real) {
          const row = actions.getByRole("row").filter({ hasText: "Updated hostname" });
          await row.waitFor();
          const cells = await row.getByRole("cell").allInnerTexts();
          expect(cells.includes(panel.vm.name) && cells.includes("Updated hostname"), `the action row reads ${cells.join(" | ")}`);
        } else {
          await actions.or(page.getByText("No vm actions yet")).first().waitFor();
        }
        await shots.take(page, "logs-vm-actions");
        await expectAccessible(page, "VM action log");

        await page.getByRole("tab", { name: "Alerts" }).click();
        if (real) {
          // The alert names its node by host name, not by number.
          const row = page.getByRole("table", { name: "Alerts" }).getByRole("row").filter({ hasText: "sdb: 8 reallocated sectors" });
          await row.waitFor();
          const cells = await row.getByRole("cell").allInnerTexts();
          expect(cells[1] === panel.syslog.node, `the alert row reads ${cells.join(" | ")}`);
        }
        await shots.take(page, "logs-alerts");
        await expectAccessible(page, "alerts");

        await page.getByRole("tab", { name: "Tasks" }).click();
        if (panel.liveTaskId) {
          const open = page.getByRole("button", { name: `Open the log of task ${panel.liveTaskId}` });
          await open.waitFor();
          await shots.take(page, "logs-tasks");
          await expectAccessible(page, "task log");
          // A task's row opens its log window, by keyboard.
          await open.focus();
          await page.keyboard.press("Enter");
          await page.getByTestId("task-log").waitFor();
          await page.keyboard.press("Escape");
          await page.getByTestId("task-log").waitFor({ state: "detached" });
        }

        // The panel's page addresses open their views instead of "not found".
        await page.goto(base + "/vm/create");
        await page.getByRole("heading", { name: "New VM", exact: true }).waitFor();
        expect((await page.getByText("Page not found").count()) === 0, "/vm/create shows not found");
        await settled(page);
        await shots.take(page, "vm-create-address");
        await page.goto(base + "/node/add");
        const dialog = page.getByRole("dialog", { name: "Register a node" });
        await dialog.getByLabel("Host name").waitFor();
        await shots.take(page, "node-add-address");
        await expectAccessible(page, "node registration at /node/add");
        await page.keyboard.press("Escape");
        await dialog.waitFor({ state: "detached" });
        await page.waitForURL(/\/nodes$/);

        // The earlier addresses of one VM, node or account open its view.
        if (real) {
          for (const [kind, name, now] of [
            ["vm", panel.vm.name, `/vms/${panel.vm.name}?tab=network`],
            ["node", panel.vm.node, `/nodes/${panel.vm.node}`],
            ["user", panel.admin.username, `/users/${panel.admin.username}`],
          ]) {
            const old = `/${kind}/${name}` + (kind === "vm" ? "?tab=network" : "");
            await page.goto(base + old);
            await page.waitForURL(base + now);
            await page.getByRole("heading", { level: 1, name, exact: true }).waitFor();
            await settled(page);
            await shots.take(page, `${kind}-earlier-address`);
          }
        }
      },
    },
    {
      name: "node monitor and root key actions say what they do, and do it on the node",
      needsTasks: true,
      async run(ctx) {
        const page = await signedIn(ctx, panel, "192.0.2.57");
        const host = panel.vm.node;
        const calls = path.join(panel.vm.stateDir, "calls.jsonl");
        const restarts = () =>
          readFileSync(calls, "utf8")
            .split("\n")
            .filter((l) => l.trim() !== "")
            .map((l) => JSON.parse(l))
            .filter((c) => c.cmd === "systemctl" && c.args[0] === "restart" && c.args.includes("moxel-monitor")).length;
        const before = restarts();
        await page.goto(`${base}/nodes/${host}?tab=actions`);
        await page.getByRole("button", { name: "Restart monitor" }).click();
        let dialog = page.getByRole("dialog", { name: `Restart the monitor service of ${host}` });
        const restartText = await dialog.innerText();
        expect(/moxel-monitor/.test(restartText) && !/set-up checks run/.test(restartText), `the restart dialog reads: ${restartText}`);
        await shots.take(page, "node-restart-monitor");
        await expectAccessible(page, "restart monitor dialog");
        await dialog.getByRole("button", { name: "Restart" }).click();
        await page.getByTestId("node-action-result").filter({ hasText: "Status: restarted" }).waitFor();
        expect(restarts() === before + 1, `the node saw ${restarts() - before} restarts of moxel-monitor`);

        await page.getByRole("button", { name: "Reinstall SSH key" }).click();
        dialog = page.getByRole("dialog", { name: `Make a new root SSH key on ${host}` });
        const keyText = await dialog.innerText();
        expect(/make a new one/.test(keyText) && !/panel's public key/.test(keyText), `the key dialog reads: ${keyText}`);
        await shots.take(page, "node-reinstall-key");
        await dialog.getByRole("button", { name: "Reinstall" }).click();
        await page.getByTestId("node-action-result").filter({ hasText: "Status: ok" }).waitFor();
        // The node now has a root key of its own, and lets it in.
        await page.getByLabel("Run a command on the node").fill('k=$(cat /root/.ssh/id_rsa.pub) && grep -cxF "$k" /root/.ssh/authorized_keys');
        await page.getByLabel("Run a command on the node").press("Enter");
        const out = page.getByTestId("node-action-result");
        await out.filter({ hasText: /^\s*\d+\s*$/ }).waitFor();
        expect((await out.innerText()).trim() === "1", `the node's authorized keys hold its new key ${(await out.innerText()).trim()} times`);
      },
    },
    {
      name: "the new views on a phone-sized screen in the dark theme",
      contextOptions: { viewport: { width: 390, height: 844 }, colorScheme: "dark", isMobile: true, hasTouch: true },
      async run(ctx) {
        const page = await signedIn(ctx, panel, "192.0.2.58");
        await page.getByTestId("dashboard-counts").getByTestId("count-servers").waitFor();
        await settled(page);
        await shots.take(page, "phone-dashboard-counts");
        await expectAccessible(page, "dashboard on a phone");
        await page.getByRole("table", { name: "Action log" }).or(page.getByText("No actions yet")).first().scrollIntoViewIfNeeded();
        await shots.take(page, "phone-dashboard-action-log");
        for (const [url, shot] of [
          ["/settings/logs", "phone-logs"],
          ["/settings/logs?type=task", "phone-logs-tasks"],
          ["/vm/create", "phone-vm-create-address"],
          ["/node/add", "phone-node-add-address"],
        ]) {
          await page.goto(base + url);
          await settled(page);
          await shots.take(page, shot);
          await expectAccessible(page, `${url} on a phone`);
        }
      },
    },
    {
      name: "accessibility: no serious or critical axe violation on any view",
      async run(ctx) {
        const found = [];
        // The sign-in page, before any session.
        await ctx.setExtraHTTPHeaders({ "X-Forwarded-For": "192.0.2.59" });
        const login = await ctx.newPage();
        await login.goto(base + "/login");
        await login.locator('input[name="username"]').waitFor();
        found.push(...(await axeViolations(login)).map((v) => `/login: ${v}`));
        await login.close();
        const page = await signedIn(ctx, panel, "192.0.2.59");
        for (const p of viewPaths(panel)) {
          await page.goto(base + p);
          await settled(page);
          found.push(...(await axeViolations(page)).map((v) => `${p}: ${v}`));
        }
        expect(found.length === 0, `axe found:\n  ${found.join("\n  ")}`);
      },
    },
  ];
}
