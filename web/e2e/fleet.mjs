// The node, syslog, template and dashboard graph views: an administrator
// registers a node, follows its set-up live until the panel is in and opens
// its statistics, reads the node's syslog lines as they arrive and zooms
// the graphs; every view is checked with axe and shot on a desktop and a
// phone-sized screen.

import { checkAccessibility, expect, openView, signedIn } from "./helpers.mjs";

const NODE = "e2e-reg";

export function fleetFlows(panel, shots) {
  const base = panel.baseURL;
  return [
    {
      name: "nodes: register a node, follow its set-up live, open its statistics",
      needsTasks: true,
      async run(ctx) {
        const page = await signedIn(ctx, panel, "192.0.2.51");
        await openView(page, "Nodes");
        await shots.take(page, "nodes");
        await checkAccessibility(page, "node list");

        await page.getByRole("button", { name: "Register node" }).first().click();
        const dialog = page.getByRole("dialog");
        await dialog.getByLabel("Host name").fill(NODE);
        await dialog.getByLabel("IPv4 address").fill(panel.node.address);
        await dialog.getByLabel("SSH port").fill(String(panel.node.port));
        await shots.take(page, "node-register");
        await checkAccessibility(page, "node registration");
        await dialog.getByLabel("SSH port").press("Enter");
        await page.waitForURL(new RegExp(`/nodes/${NODE}$`));

        // The set-up waits for the node to accept the panel's key.
        const key = page.getByTestId("node-ssh-key");
        await key.waitFor();
        const line = (await key.innerText()).trim();
        expect(line.startsWith("ssh-ed25519 "), `the page shows no key to install: ${line}`);
        await shots.take(page, "node-setup-waiting");
        await checkAccessibility(page, "node set-up");
        panel.node.authorize(line);
        // The page follows the set-up by itself: the steps turn done as the
        // monitor starts and connects (a monitor that found the node closed
        // tries again a minute later). The node refuses the set-up's own
        // commands, so the flow stops following once the panel is in.
        // A set-up whose commands the node refuses at once ends within a
        // second of connecting, and the page then moves on to the node's
        // overview: a step seen done or the overview both mean it got there.
        const stepOrOverview = (step) =>
          page.locator(`[data-testid="node-setup"] li[data-done="1"]:has-text("${step}"), [data-testid="node-stats"]`).first();
        await stepOrOverview("Monitor started").waitFor({ timeout: 60_000 });
        await stepOrOverview("Connected over SSH").waitFor({ timeout: 240_000 });
        await page.getByTestId("node-stats").waitFor();
        await shots.take(page, "node-overview");
        await checkAccessibility(page, "node overview");

        for (const [tab, shot] of [
          ["Administration", "node-administration"],
          ["CPU pins", "node-cpu-pins"],
          ["Templates", "node-templates"],
          ["Disks", "node-disks"],
          ["Monitor log", "node-monitor-log"],
        ]) {
          await page.getByRole("tab", { name: tab }).click();
          await page.waitForLoadState("networkidle").catch(() => undefined);
          await shots.take(page, shot);
          await checkAccessibility(page, `node ${tab}`);
        }
        // A destructive action asks first, naming the node, and Escape backs out.
        await page.getByRole("tab", { name: "Administration" }).click();
        await page.getByRole("button", { name: "Delete node" }).click();
        await page.getByRole("dialog", { name: `Delete ${NODE}` }).waitFor();
        await shots.take(page, "node-delete-confirm");
        await page.keyboard.press("Escape");
        await page.getByRole("dialog").waitFor({ state: "detached" });
      },
    },
    {
      name: "syslog and templates",
      async run(ctx) {
        const page = await signedIn(ctx, panel, "192.0.2.52");
        await openView(page, "Syslog");
        await page.getByRole("table", { name: "Syslog lines" }).or(page.getByText("No log lines")).first().waitFor();
        await shots.take(page, "syslog");
        await checkAccessibility(page, "syslog");
        if (panel.syslog) {
          // A line logged on the node while the page is open shows up at the
          // top without a reload, forwarded by the node's rsyslogd.
          await page.getByText("New lines appear as they arrive.", { exact: false }).waitFor({ timeout: 30_000 });
          const text = `disk sdb: e2e live line ${Date.now()}`;
          panel.syslog.log("e2e-app", text);
          const row = page.locator('tr[data-live="1"]', { hasText: text });
          await row.waitFor({ timeout: 120_000 });
          const cells = await row.locator("td").allInnerTexts();
          expect(cells[2]?.toLowerCase() === "warning" && cells[3] === "e2e-app", `the live line reads ${cells.join(" | ")}`);
          await shots.take(page, "syslog-live-line");
          await checkAccessibility(page, "syslog with a live line");
        }
        await openView(page, "Templates");
        await page.getByRole("heading", { name: "Template groups" }).waitFor();
        await shots.take(page, "templates");
        await checkAccessibility(page, "templates");
      },
    },
    {
      name: "dashboard graphs: ranges, zoom by keyboard and mouse",
      async run(ctx) {
        const page = await signedIn(ctx, panel, "192.0.2.54");
        await page.getByRole("heading", { name: "Usage" }).waitFor();
        const backup = page.getByTestId("graph-Backup throughput");
        const plot = backup.getByRole("group", { name: "Backup throughput graph" });
        await plot.waitFor({ timeout: 30_000 });
        // Every usage graph settles into a chart, an empty note or an error.
        await page.waitForFunction(() => document.querySelectorAll('[aria-busy="true"]').length === 0, null, { timeout: 30_000 });
        await shots.take(page, "dashboard-graphs");
        await checkAccessibility(page, "dashboard graphs");
        await backup.scrollIntoViewIfNeeded();
        await shots.take(page, "dashboard-backup-graphs");

        // uPlot drew the lines: pixels of the first series' colour.
        const drawn = await backup.locator("canvas").evaluate((c) => {
          const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
          let n = 0;
          for (let i = 0; i < d.length; i += 4) if (d[i + 3] > 200 && d[i] < 80 && d[i + 1] > 100 && d[i + 1] < 160 && d[i + 2] > 180) n++;
          return n;
        });
        expect(drawn > 50, `the backup graph shows ${drawn} pixels of its first line`);
        const legend = await backup.innerText();
        expect(/Disk Read: [\d.]+ MiB\/s/.test(legend) && /S3 Upload: [\d.]+ MiB\/s/.test(legend), `the legend reads: ${legend}`);

        // The graph is reached with Tab from the range choice before it.
        await page.getByRole("textbox", { name: "Backup time range" }).focus();
        for (let i = 0; i < 8 && !(await plot.evaluate((el) => el === document.activeElement)); i++) await page.keyboard.press("Tab");
        expect(await plot.evaluate((el) => el === document.activeElement), "Tab does not reach the backup graph");

        const shown = backup.getByTestId("graph-window");
        const whole = await shown.innerText();
        const changes = async (from, what) => {
          await page.waitForFunction(
            ([el, before]) => el.textContent !== before,
            [await shown.elementHandle(), from],
            { timeout: 30_000 },
          ).catch(() => {
            throw new Error(`${what}: the graph still shows ${from}`);
          });
          return shown.innerText();
        };
        // The page refreshes its graphs each minute and the whole range moves
        // on with the clock, so "whole" is the button's state, not a text.
        const wholeButton = backup.getByRole("button", { name: "Show the whole range of the Backup throughput graph" });
        const wholeRange = async (what) =>
          page
            .waitForFunction((el) => el.disabled, await wholeButton.elementHandle(), { timeout: 30_000 })
            .catch(() => {
              throw new Error(what);
            });
        await page.keyboard.press("+");
        const zoomed = await changes(whole, "+ did not zoom");
        await page.keyboard.press("ArrowLeft");
        await changes(zoomed, "ArrowLeft did not move back in time");
        await page.keyboard.press("0");
        await wholeRange("0 did not show the whole range");

        // A drag across the plot zooms to what it covered; the button shows
        // the whole range again.
        const over = await backup.locator(".u-over").boundingBox();
        expect(over, "the graph has no plotting area");
        await page.mouse.move(over.x + over.width * 0.3, over.y + over.height / 2);
        await page.mouse.down();
        await page.mouse.move(over.x + over.width * 0.6, over.y + over.height / 2, { steps: 5 });
        await page.mouse.up();
        await page
          .waitForFunction((el) => !el.disabled, await wholeButton.elementHandle(), { timeout: 30_000 })
          .catch(() => {
            throw new Error("a drag did not zoom");
          });
        await shots.take(page, "dashboard-graph-zoomed");
        await wholeButton.click();
        await wholeRange("the button did not show the whole range");

        // Another range is asked of the panel and kept in the address.
        const thirtyDays = await shown.innerText();
        await page.getByRole("textbox", { name: "Backup time range" }).click();
        await page.getByRole("option", { name: "Last 7 days" }).click();
        await page.waitForURL(/backup_time=7d/);
        await changes(thirtyDays, "the 7-day range did not narrow the backup graph");
        await page.getByRole("textbox", { name: "Time range", exact: true }).click();
        await page.getByRole("option", { name: "Last hour" }).click();
        await page.waitForURL(/[?&]time=1h/);
        await page.getByTestId("graph-CPU").getByText("last hour").or(page.getByTestId("graph-CPU").getByTestId("graph-plot")).first().waitFor();
      },
    },
    {
      name: "node, syslog and template views on a phone-sized screen",
      contextOptions: { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true },
      async run(ctx) {
        const page = await signedIn(ctx, panel, "192.0.2.53");
        await page.getByRole("heading", { name: "Usage" }).waitFor();
        await page.waitForFunction(() => document.querySelectorAll('[aria-busy="true"]').length === 0, null, { timeout: 30_000 });
        await page.getByTestId("graph-Backup throughput").scrollIntoViewIfNeeded();
        await shots.take(page, "phone-dashboard-graphs");
        await checkAccessibility(page, "dashboard graphs on a phone");
        for (const [link, shot] of [
          ["Nodes", "phone-nodes"],
          ["Syslog", "phone-syslog"],
          ["Templates", "phone-templates"],
        ]) {
          await openView(page, link);
          await page.waitForLoadState("networkidle").catch(() => undefined);
          await shots.take(page, shot);
          await checkAccessibility(page, `${link} on a phone`);
        }
        await openView(page, "Nodes");
        await page.getByRole("button", { name: "Register node" }).first().click();
        await page.getByRole("dialog").getByLabel("Host name").waitFor();
        await shots.take(page, "phone-node-register");
        await checkAccessibility(page, "node registration on a phone");
        await page.keyboard.press("Escape");
        await page.getByRole("dialog").waitFor({ state: "detached" });
        if (panel.tasksServed === false) return;
        await page.goto(`${base}/nodes/${NODE}`);
        await page.getByRole("heading", { name: NODE }).waitFor();
        await shots.take(page, "phone-node");
        await checkAccessibility(page, "node on a phone");
        for (const [tab, shot] of [
          ["Administration", "phone-node-administration"],
          ["Monitor log", "phone-node-monitor-log"],
        ]) {
          await page.getByRole("tab", { name: tab }).click();
          await page.waitForLoadState("networkidle").catch(() => undefined);
          await shots.take(page, shot);
          await checkAccessibility(page, `node ${tab} on a phone`);
        }
      },
    },
  ];
}
