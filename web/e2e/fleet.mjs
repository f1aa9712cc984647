// The node, syslog and template views: an administrator registers a node,
// follows its set-up live until the panel is in and opens its statistics;
// every view is checked with axe and shot on a desktop and a phone-sized
// screen.

import { checkAccessibility, expect, signIn } from "./helpers.mjs";

const NODE = "e2e-reg";

async function signedIn(ctx, panel, base, forwardedFor) {
  await ctx.setExtraHTTPHeaders({ "X-Forwarded-For": forwardedFor });
  const page = await ctx.newPage();
  await signIn(page, base, panel.admin.username, panel.admin.password);
  await page.getByRole("heading", { name: "Dashboard" }).waitFor();
  return page;
}

// Opens a view from the navigation and waits for its heading.
async function openView(page, link, heading) {
  const nav = page.getByRole("button", { name: "Open navigation" });
  if (await nav.isVisible()) await nav.click();
  await page.getByRole("link", { name: link, exact: true }).click();
  await page.getByRole("heading", { name: heading, exact: true }).waitFor();
}

export function fleetFlows(panel, shots) {
  const base = panel.baseURL;
  return [
    {
      name: "nodes: register a node, follow its set-up live, open its statistics",
      needsTasks: true,
      async run(ctx) {
        const page = await signedIn(ctx, panel, base, "192.0.2.51");
        await openView(page, "Nodes", "Nodes");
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
        const setup = page.getByTestId("node-setup");
        await setup.locator('li[data-done="1"]', { hasText: "Monitor started" }).waitFor({ timeout: 60_000 });
        await setup.locator('li[data-done="1"]', { hasText: "Connected over SSH" }).waitFor({ timeout: 240_000 });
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
        const page = await signedIn(ctx, panel, base, "192.0.2.52");
        await openView(page, "Syslog", "Syslog");
        await page.getByRole("table", { name: "Syslog lines" }).or(page.getByText("No log lines")).first().waitFor();
        await shots.take(page, "syslog");
        await checkAccessibility(page, "syslog");
        await openView(page, "Templates", "Templates");
        await page.getByRole("heading", { name: "Template groups" }).waitFor();
        await shots.take(page, "templates");
        await checkAccessibility(page, "templates");
      },
    },
    {
      name: "node, syslog and template views on a phone-sized screen",
      contextOptions: { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true },
      async run(ctx) {
        const page = await signedIn(ctx, panel, base, "192.0.2.53");
        for (const [link, shot] of [
          ["Nodes", "phone-nodes"],
          ["Syslog", "phone-syslog"],
          ["Templates", "phone-templates"],
        ]) {
          await openView(page, link, link);
          await page.waitForLoadState("networkidle").catch(() => undefined);
          await shots.take(page, shot);
        }
        if (panel.tasksServed === false) return;
        await page.goto(`${base}/nodes/${NODE}`);
        await page.getByRole("heading", { name: NODE }).waitFor();
        await shots.take(page, "phone-node");
      },
    },
  ];
}
