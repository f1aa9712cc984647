// The VM views: the list with its filters, a VM's detail and its settings
// tabs, the ISO library, the backup list and the creation form, whose task
// is followed in its log window; then a reseller and a plain account see
// only their own VMs. VM rows are added to the database the way the node
// fleet's own code leaves them. Every view is checked with axe and shot on a
// desktop and a phone-sized screen.

import { checkAccessibility, expect, openView, signIn, signedIn, signOut } from "./helpers.mjs";

const NODE = "e2e-node";
const RESELLER = { username: "vera", password: "vera-e2e-login-7", email: "vera@example.test" };
const USER = { username: "uma", password: "uma-e2e-login-7", email: "uma@example.test" };
const CREATED = "e2enew";

function quote(s) {
  return "'" + String(s).replaceAll("'", "''") + "'";
}

// web1 belongs to the administrator, web2 and uma to the reseller; uma is
// also the plain account's own VM (a VM's user name is its login).
function addVMRows(sql) {
  const now = Math.floor(Date.now() / 1000);
  const vm = (name, owner, status, ip, created) =>
    `(${quote(name)}, ${quote(owner)}, ${quote(status)}, ${quote(NODE)}, 'qemu', ${quote(`${name}.example.test`)}, ${quote(ip)}, '-custom-', '1024', '20', '1', ${created}, 'c', 'auto', 1)`;
  sql(
    `INSERT INTO vm (username, owner, status, node, vm_type, hostname, ip_addresses, plan, plan_memory, plan_disk_quota, plan_cpu_num, created_at, boot, boot_mode, vnc_display) VALUES ` +
      [vm("web1", "admin", "running", "198.51.100.21,198.51.100.22", now - 3000), vm("web2", RESELLER.username, "stopped", "198.51.100.23", now - 2000), vm(USER.username, RESELLER.username, "running", "198.51.100.24", now - 1000)].join(", ") +
      ";",
  );
  sql(`INSERT INTO vm_disks (owner, size, dir, file, disk_type) VALUES ('web1', 20480, '/dev/vg0', 'web1', 'lvm'), ('web1', 10240, '/dev/vg0', 'web1_d2', 'lvm');`);
  sql(`INSERT INTO ports (owner, node, proto, port, dst) VALUES ('web1', ${quote(NODE)}, 'tcp', 2222, 22);`);
  sql(`INSERT INTO backups (owner, filename, backup_type, node, created_at, deletable) VALUES ('web1', 'web1-e2e.snap', 'snapshot', ${quote(NODE)}, ${now - 600}, 1);`);
  sql(`INSERT INTO isos (filename, node, size, owner, uploaded) VALUES ('rescue-e2e.iso', ${quote(NODE)}, 734003200, 'admin', ${now - 900});`);
}

const MINE = ["web1", "web2", USER.username, CREATED];

// Waits until the list settled on exactly `want`. An administrator's list
// also holds the VMs other flows made: with `among` only those names count.
async function listShows(page, want, among = null) {
  const names = async () =>
    (await page.locator('tr[data-testid^="vm-row-"]').evaluateAll((rows) => rows.map((r) => r.getAttribute("data-testid").slice("vm-row-".length))))
      .filter((n) => !among || among.includes(n))
      .sort();
  const goal = [...want].sort().join(",");
  const until = Date.now() + 30_000;
  let seen = "";
  while (Date.now() < until) {
    seen = (await names()).join(",");
    if (seen === goal) return;
    await page.waitForTimeout(200);
  }
  throw new Error(`the VM list shows [${seen}], want [${goal}]`);
}

// The panel's own routes, called with the page's session as the
// application calls them.
async function apiForm(page, method, path, form) {
  return page.evaluate(
    async ([m, p, f]) => {
      const r = await fetch(`/api/v1${p}`, { method: m, headers: { "Content-Type": "application/x-www-form-urlencoded", Accept: "application/json" }, body: new URLSearchParams(f).toString() });
      return [r.status, await r.text()];
    },
    [method, path, form],
  );
}

export function vmFlows(panel, shots) {
  const base = panel.baseURL;
  let prepared = false;
  // The two accounts come first: a VM's user name is a login, so the panel
  // refuses an account named like an existing VM. `page` is signed in as
  // the administrator.
  const prepare = async (page) => {
    if (prepared || !panel.sql) return;
    for (const a of [RESELLER, USER]) {
      const made = await apiForm(page, "POST", "/users", { username: a.username, email: a.email, level: "reseller" });
      expect(made[0] === 200 || made[0] === 201, `creating ${a.username}: ${made.join(" ")}`);
      const pw = await apiForm(page, "POST", `/users/${a.username}/set-login-password`, { password: a.password });
      expect(pw[0] === 200 || pw[0] === 204, `setting ${a.username}'s password: ${pw.join(" ")}`);
    }
    // The plain account: an account without the right to create.
    panel.sql(`UPDATE users SET level = 'user', can_create_resources = 0 WHERE username = ${quote(USER.username)};`);
    addVMRows(panel.sql);
    prepared = true;
  };
  return [
    {
      name: "vms: list, filters, detail and its settings, ISO library, backups, creation followed as a task",
      needsTasks: true,
      async run(ctx) {
        const page = await signedIn(ctx, panel, "192.0.2.61");
        await prepare(page);
        await openView(page, "VMs");
        await listShows(page, ["web1", "web2", USER.username], MINE);
        await shots.take(page, "vms");
        await checkAccessibility(page, "VM list");

        // Filters live in the address and ask the route again.
        await page.getByRole("textbox", { name: "State" }).click();
        await page.getByRole("option", { name: "Stopped" }).click();
        await page.waitForURL(/status=stopped/);
        await listShows(page, ["web2"], MINE);
        await shots.take(page, "vms-stopped");
        await page.getByRole("textbox", { name: "State" }).click();
        await page.getByRole("option", { name: "Any state" }).click();
        const search = page.getByRole("textbox", { name: "Search VMs" });
        await search.fill(USER.username);
        await search.press("Enter");
        await listShows(page, [USER.username], MINE);
        await search.fill("");
        await search.press("Enter");
        await listShows(page, ["web1", "web2", USER.username], MINE);

        // Batch actions appear once VMs are chosen, reached by keyboard.
        await page.getByRole("checkbox", { name: "Select web2" }).focus();
        await page.keyboard.press("Space");
        await page.getByTestId("vm-batch").waitFor();
        await shots.take(page, "vms-batch");
        await checkAccessibility(page, "VM list with a selection");
        await page.keyboard.press("Space");
        await page.getByTestId("vm-batch").waitFor({ state: "detached" });

        await page.getByRole("link", { name: "web1", exact: true }).click();
        await page.getByRole("heading", { name: "web1", exact: true }).waitFor();
        expect((await page.getByRole("link", { name: "Terminal" }).getAttribute("href")) === "/vms/web1/terminal", "no link to the terminal");
        expect((await page.getByRole("link", { name: "VNC console" }).getAttribute("href")) === "/vms/web1/vnc", "no link to the VNC console");
        // The panel accepted the VM's statistics stream and waits for figures.
        await page.getByTestId("vm-stats-state").filter({ hasText: /live|waiting/ }).waitFor({ timeout: 30_000 });
        await shots.take(page, "vm-overview");
        await checkAccessibility(page, "VM overview");

        for (const [tab, shot, ready] of [
          ["Graphs", "vm-graphs", () => page.getByTestId("graph-CPU").waitFor()],
          ["Disks", "vm-disks", () => page.getByRole("table", { name: "Disks" }).waitFor()],
          ["Network", "vm-network", () => page.getByRole("table", { name: "Port forwards" }).getByText("2222").waitFor()],
          ["Plan and access", "vm-plan", () => page.getByRole("region", { name: "Owner" }).waitFor()],
          ["Boot and ISO", "vm-boot", () => page.getByRole("region", { name: "Boot order" }).waitFor()],
          ["Notes and tags", "vm-notes", () => page.getByRole("textbox", { name: "Notes", exact: true }).waitFor()],
          ["Backups", "vm-backups", () => page.getByText("web1-e2e.snap").waitFor()],
        ]) {
          await page.getByRole("tab", { name: tab }).click();
          await ready();
          await page.waitForFunction(() => document.querySelectorAll('[aria-busy="true"]').length === 0, null, { timeout: 30_000 });
          await shots.take(page, shot);
          await checkAccessibility(page, `VM ${tab}`);
        }

        // Notes and tags are kept by the panel: they read back after a reload.
        await page.getByRole("tab", { name: "Notes and tags" }).click();
        await page.getByRole("textbox", { name: "Notes", exact: true }).fill("Web front, e2e");
        await page.getByRole("button", { name: "Save notes" }).click();
        await page.getByText("The notes were saved.").waitFor();
        await page.getByRole("textbox", { name: "Tags", exact: true }).fill("web, e2e, web");
        await page.getByRole("textbox", { name: "Tags", exact: true }).press("Enter");
        await page.getByText("The tags were saved.").waitFor();
        await page.reload();
        await page.getByRole("textbox", { name: "Notes", exact: true }).waitFor();
        expect((await page.getByRole("textbox", { name: "Notes", exact: true }).inputValue()) === "Web front, e2e", "the notes did not come back");
        const tags = await page.getByRole("textbox", { name: "Tags", exact: true }).inputValue();
        expect(tags === "e2e, web", `the tags read back as “${tags}”`);

        // A restore asks first, naming the VM and the backup; Escape backs out.
        await page.getByRole("tab", { name: "Backups" }).click();
        await page.getByRole("button", { name: "Restore" }).click();
        await page.getByRole("dialog", { name: "Restore web1 from a backup" }).getByText("web1-e2e.snap").waitFor();
        await shots.take(page, "vm-restore-confirm");
        await page.keyboard.press("Escape");
        await page.getByRole("dialog").waitFor({ state: "detached" });

        await openView(page, "ISO library");
        await page.getByTestId("iso-row-rescue-e2e.iso").waitFor();
        await shots.take(page, "isos");
        await checkAccessibility(page, "ISO library");
        await page.getByRole("button", { name: "Download an image" }).click();
        await page.getByRole("dialog", { name: "Download an image" }).waitFor();
        await shots.take(page, "iso-download");
        await checkAccessibility(page, "ISO download");
        await page.keyboard.press("Escape");

        await openView(page, "Backups");
        await page.getByRole("table", { name: "Backups" }).getByText("web1-e2e.snap").waitFor();
        await shots.take(page, "backups");
        await checkAccessibility(page, "backup list");

        // A new VM: checked in the form first, then queued as a task whose
        // log window opens over the new VM's page.
        await openView(page, "VMs");
        await page.getByRole("link", { name: "New VM" }).click();
        await page.getByRole("heading", { name: "New VM" }).waitFor();
        const form = page.getByRole("form", { name: "New VM" });
        await form.getByRole("button", { name: "Create VM" }).click();
        await form.getByText("Enter the VM's name").waitFor();
        await form.locator('input[name="username"]').fill(CREATED);
        await form.getByRole("textbox", { name: "Plan" }).click();
        await page.getByRole("option", { name: "Custom sizes" }).click();
        await form.getByLabel("Memory (MiB)").fill("512");
        await form.getByLabel("Disk (GiB)").fill("5");
        await form.getByRole("textbox", { name: "Node" }).click();
        await page.getByRole("option", { name: NODE, exact: true }).click();
        await form.locator('input[name="password"]').fill("e2e-Create-42!");
        await shots.take(page, "vm-new");
        await checkAccessibility(page, "VM creation");
        await form.locator('input[name="password"]').press("Enter");
        // The answer waits for the VM's rows and its queued task: a loaded two-CPU machine took over 30 s.
        await page.waitForURL(new RegExp(`/vms/${CREATED}\\?task=\\d+`), { timeout: 120_000 });
        const taskId = new URL(page.url()).searchParams.get("task");
        await page.getByRole("dialog").getByText(`Task #${taskId}`).waitFor();
        await page.getByTestId("task-status").waitFor();
        await page.getByRole("heading", { name: CREATED, exact: true }).waitFor();
        await shots.take(page, "vm-new-task");
        await page.keyboard.press("Escape");
        await page.getByTestId("task-log").waitFor({ state: "detached" });
      },
    },
    {
      name: "vms: a reseller and a plain account see only their own VMs",
      needsTasks: true,
      async run(ctx) {
        if (!panel.sql) return;
        const admin = await signedIn(ctx, panel, "192.0.2.62");
        await prepare(admin);
        await signOut(admin, base);

        await ctx.clearCookies();
        const page = await signedIn(ctx, panel, "192.0.2.63", RESELLER);
        await openView(page, "VMs");
        await listShows(page, ["web2", USER.username]);
        await shots.take(page, "reseller-vms");
        await checkAccessibility(page, "the reseller's VM list");
        // Another owner's VM is answered as missing.
        await page.goto(`${base}/vms/web1`);
        await page.getByText("VM not found").first().waitFor();
        await page.goto(`${base}/vms/web2?tab=plan`);
        await page.getByRole("region", { name: "Owner" }).waitFor();
        await shots.take(page, "reseller-vm-plan");
        await signOut(page, base);

        await ctx.clearCookies();
        await signIn(page, base, USER.username, USER.password);
        await page.getByRole("heading", { name: "Dashboard" }).waitFor();
        await openView(page, "VMs");
        await listShows(page, [USER.username]);
        expect((await page.getByRole("checkbox").count()) === 0, "a plain account is offered batch actions");
        expect((await page.getByRole("link", { name: "New VM" }).count()) === 0, "a plain account is offered VM creation");
        await shots.take(page, "user-vms");
        await checkAccessibility(page, "the user's VM list");
        await page.getByRole("link", { name: USER.username, exact: true }).click();
        await page.getByRole("heading", { name: USER.username, exact: true }).waitFor();
        await page.getByRole("tab", { name: "Plan and access" }).click();
        await page.getByRole("region", { name: "Host name" }).waitFor();
        expect((await page.getByRole("region", { name: "Owner" }).count()) === 0, "a plain account is offered the owner change");
        await shots.take(page, "user-vm-plan");
        await checkAccessibility(page, "the user's VM settings");
        await page.goto(`${base}/vms/web2`);
        await page.getByText("VM not found").first().waitFor();
      },
    },
    {
      name: "vm views on a phone-sized screen",
      needsTasks: true,
      contextOptions: { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true },
      async run(ctx) {
        const page = await signedIn(ctx, panel, "192.0.2.64");
        await prepare(page);
        await openView(page, "VMs");
        await page.getByTestId("vm-row-web1").waitFor();
        await shots.take(page, "phone-vms");
        await checkAccessibility(page, "VM list on a phone");
        await page.goto(`${base}/vms/web1`);
        await page.getByRole("heading", { name: "web1", exact: true }).waitFor();
        await shots.take(page, "phone-vm");
        await checkAccessibility(page, "VM overview on a phone");
        for (const [tab, shot] of [
          ["Network", "phone-vm-network"],
          ["Backups", "phone-vm-backups"],
        ]) {
          await page.getByRole("tab", { name: tab }).click();
          await page.waitForLoadState("networkidle").catch(() => undefined);
          await shots.take(page, shot);
          await checkAccessibility(page, `VM ${tab} on a phone`);
        }
        await page.goto(`${base}/isos`);
        await page.getByRole("heading", { name: "ISO library" }).waitFor();
        await shots.take(page, "phone-isos");
        await checkAccessibility(page, "ISO library on a phone");
        await page.goto(`${base}/vms/new`);
        await page.getByRole("heading", { name: "New VM" }).waitFor();
        await shots.take(page, "phone-vm-new");
        await checkAccessibility(page, "VM creation on a phone");
      },
    },
  ];
}
