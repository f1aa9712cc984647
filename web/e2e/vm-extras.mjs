// The VM and node views beyond the settings: usage bars in the VM list, a
// VM's PCI devices, stored password, throttle, reinstallation, audit log and
// traffic percentiles; a node's CPU pins, throttle and the owner change of a
// server pool's VMs. Each action is checked in what the panel did: its rows,
// its tasks and what the node printed running them. Every view is checked
// with axe and shot on a desktop and a phone-sized screen.

import { checkAccessibility, expect, signedIn } from "./helpers.mjs";

const NODE = "e2e-node";
const VM = "px1";
const PASSWORD = "Px-e2e-pass-9!";
const TEMPLATE = "e2e-tpl";
const POOL = "e2e-pool";
const POOL_NODE = "e2e-pool-node";
const POOL_VM = "pool1";
const PIN_VM = "pin1";

function quote(s) {
  return "'" + String(s).replaceAll("'", "''") + "'";
}

// Rows as the panel's own code leaves them: a VM with a recoverable
// password, half of its disk allocated and a traffic allowance; two PCI
// devices its node recorded; a template ready on the node; a pool with a
// node and a VM of its own; a VM on the VM node to pin.
function addRows(panel) {
  const now = Math.floor(Date.now() / 1000);
  const sql = panel.sql;
  sql(
    `INSERT INTO vm (username, owner, status, node, vm_type, hostname, ip_addresses, plan, plan_memory, plan_disk_quota, plan_cpu_num, plan_bandwidth, plan_port_speed, created_at, boot, boot_mode, password) VALUES (${quote(VM)}, 'admin', 'stopped', ${quote(NODE)}, 'qemu', 'px1.example.test', '198.51.100.31', '-custom-', '1024', '10', '1', '100GB', '100', ${now - 500}, 'c', 'auto', ${quote(panel.seal(PASSWORD))});`,
  );
  sql(`INSERT INTO vm_disks (owner, size, lv_alloc, dir, file, disk_type) VALUES (${quote(VM)}, 10240, 5120, 'lvmthin:vg0', 'px1_os', 'OS');`);
  sql(
    `INSERT INTO pci_devices (node, pci_address, vendor_id, device_id, description, iommu_group, driver, last_seen) VALUES (${quote(NODE)}, '0000:03:00.0', '10de', '1eb8', 'E2E accelerator', 14, 'vfio-pci', ${now}), (${quote(NODE)}, '0000:04:00.0', '8086', '1572', 'E2E network card', 15, 'vfio-pci', ${now});`,
  );
  sql(`INSERT INTO templates (name, arch, settings) VALUES (${quote(TEMPLATE)}, 'x86_64', '{"disk_size": 5368709120}');`);
  sql(`INSERT INTO template_status (name, node, arch, status, created_at) VALUES (${quote(TEMPLATE)}, ${quote(NODE)}, 'x86_64', 'complete', ${now - 86400});`);
  sql(`INSERT INTO server_pools (name) VALUES (${quote(POOL)});`);
  sql(`INSERT INTO nodes (hostname, ip_address_public, ssh_port, ssh_user, pool) VALUES (${quote(POOL_NODE)}, '192.0.2.250', 22, 'root', ${quote(POOL)});`);
  sql(
    `INSERT INTO vm (username, owner, status, node, vm_type, plan_memory, plan_cpu_num, created_at) VALUES (${quote(POOL_VM)}, 'e2e-nobody', 'stopped', ${quote(POOL_NODE)}, 'qemu', '512', '1', ${now - 400}), (${quote(PIN_VM)}, 'e2e-nobody', 'stopped', ${quote(panel.vm.node)}, 'qemu', '512', '1', ${now - 300});`,
  );
}

const one = (panel, q) => panel.sql(q).trim();

// Waits (generously) until a query of the panel's database answers `want`.
async function rowBecomes(page, panel, q, want, what) {
  const until = Date.now() + 30_000;
  let got = "";
  while (Date.now() < until) {
    got = one(panel, q);
    if (got === want) return;
    await page.waitForTimeout(200);
  }
  throw new Error(`${what}: the database answers “${got}”, want “${want}”`);
}

// The task's record and log as the panel serves them, once it ended.
async function endedTask(page, id) {
  const until = Date.now() + 120_000;
  for (;;) {
    const r = await page.evaluate(async (t) => (await (await fetch(`/api/v1/tasks/${t}/log`)).json()).data, id);
    if (r && /Complete|Failed|Cancelled/.test(r.task.status)) return r;
    if (Date.now() > until) throw new Error(`task ${id} did not end: ${JSON.stringify(r?.task)}`);
    await page.waitForTimeout(500);
  }
}

async function settled(page) {
  await page.waitForFunction(() => document.querySelectorAll('[aria-busy="true"]').length === 0, null, { timeout: 30_000 });
}

function utcDay(offsetDays = 0) {
  return new Date(Date.now() + offsetDays * 86400_000).toISOString().slice(0, 10);
}

export function vmExtraFlows(panel, shots) {
  const base = panel.baseURL;
  let prepared = false;
  const prepare = () => {
    if (prepared || !panel.sql || !panel.seal) return;
    addRows(panel);
    prepared = true;
  };
  return [
    {
      name: "vm extras: usage bars, PCI devices, stored password, throttle, reinstall, audit log, traffic percentiles",
      needsTasks: true,
      async run(ctx) {
        if (!panel.seal) return;
        const page = await signedIn(ctx, panel, "192.0.2.65");
        prepare();

        // The list asks the usage route for the VMs of its page: half the
        // disk is allocated, no traffic yet against the allowance.
        await page.goto(`${base}/vms?q=${VM}`);
        const usage = page.getByTestId(`vm-usage-${VM}`);
        await usage.waitFor();
        // A bar at 0 has no width: present is enough.
        await usage.getByRole("progressbar", { name: `Disk of ${VM}: 50% of the plan` }).waitFor();
        await usage.getByRole("progressbar", { name: `Traffic of ${VM}: 0% of the plan, nothing this month` }).waitFor({ state: "attached" });
        await shots.take(page, "vms-usage");
        await checkAccessibility(page, "VM list with usage bars");

        // PCI devices: attach a free one, by keyboard, then detach it after
        // the confirmation that names it.
        await page.goto(`${base}/vms/${VM}?tab=devices`);
        await page.getByRole("table", { name: "PCI devices of the node" }).getByText("E2E accelerator").waitFor();
        await settled(page);
        await shots.take(page, "vm-pci");
        await checkAccessibility(page, "VM PCI devices");
        const device = page.getByRole("textbox", { name: "Attach a free device" });
        await device.focus();
        await page.keyboard.press("ArrowDown");
        await page.getByRole("option", { name: "0000:03:00.0 E2E accelerator" }).click();
        await page.getByRole("button", { name: "Attach", exact: true }).press("Enter");
        await page.getByTestId("vm-action-result").filter({ hasText: "PCI device allocated" }).waitFor();
        await rowBecomes(page, panel, `SELECT d.pci_address FROM vm_pci v JOIN pci_devices d ON d.id = v.pci_device_id WHERE v.vm = ${quote(VM)};`, "0000:03:00.0", "attach");
        await page.getByTestId("vm-pci-0000:03:00.0").waitFor();
        await shots.take(page, "vm-pci-attached");
        await checkAccessibility(page, "VM with a PCI device attached");
        await page.getByTestId("vm-pci-0000:03:00.0").getByRole("button", { name: "Detach" }).click();
        const detach = page.getByRole("dialog", { name: `Detach 0000:03:00.0 from ${VM}` });
        await detach.waitFor();
        await shots.take(page, "vm-pci-detach-confirm");
        await detach.getByRole("button", { name: "Detach" }).click();
        await rowBecomes(page, panel, `SELECT COUNT(*) FROM vm_pci WHERE vm = ${quote(VM)};`, "0", "detach");
        await page.getByTestId("vm-pci-0000:03:00.0").waitFor({ state: "detached" });

        // The stored password is read only when asked for; the throttle is
        // saved with Enter and read back from the VM's row.
        await page.getByRole("tab", { name: "Plan and access" }).click();
        await page.getByRole("button", { name: "Show password" }).click();
        const shown = await page.getByTestId("vm-password").innerText();
        expect(shown === PASSWORD, `the stored password reads “${shown}”`);
        const throttle = page.getByRole("region", { name: "Bandwidth throttle" }).getByLabel("Throttle (Mbit/s)");
        await throttle.fill("0");
        await page.getByRole("region", { name: "Bandwidth throttle" }).getByText("A whole number of Mbit/s above 0").waitFor();
        await throttle.fill("50");
        await throttle.press("Enter");
        await rowBecomes(page, panel, `SELECT bw_throttle_speed_mbps FROM vm WHERE username = ${quote(VM)};`, "50", "VM throttle");
        await page.getByTestId("vm-throttle-now").filter({ hasText: "Held to 50 Mbit/s." }).waitFor();
        await settled(page);
        await shots.take(page, "vm-plan-password-throttle");
        await checkAccessibility(page, "VM password and throttle");

        // Reinstall: the form checks first, the confirmation names the VM
        // and the template, the task's window opens. The test node refuses
        // the task's script, so the task ends failed; the panel already
        // recorded the template it installs.
        await page.getByRole("tab", { name: "Reinstall" }).click();
        const form = page.getByRole("form", { name: "Reinstall" });
        await form.getByRole("button", { name: "Reinstall", exact: true }).click();
        await form.getByText("Choose a template").first().waitFor();
        await form.getByRole("textbox", { name: "Template" }).click();
        await page.getByRole("option", { name: TEMPLATE }).click();
        await form.getByLabel("New root password").fill("Re-install-42!");
        await form.getByLabel("Keep the old system disk as a data disk").uncheck();
        await shots.take(page, "vm-reinstall");
        await checkAccessibility(page, "VM reinstall");
        await form.getByLabel("New root password").press("Enter");
        const confirm = page.getByRole("dialog", { name: `Reinstall ${VM}` });
        await confirm.getByText(`from ${TEMPLATE}?`, { exact: false }).waitFor();
        await confirm.getByText("removed with everything on it", { exact: false }).waitFor();
        await shots.take(page, "vm-reinstall-confirm");
        await confirm.getByRole("button", { name: "Reinstall" }).click();
        await page.waitForURL(/[?&]task=\d+/);
        const taskId = Number(new URL(page.url()).searchParams.get("task"));
        await page.getByRole("dialog").getByText(`Task #${taskId}`).waitFor();
        const task = one(panel, `SELECT description || '|' || owner FROM tasks WHERE id = ${taskId};`);
        expect(task.includes(TEMPLATE) && task.endsWith(`|${VM}`), `the reinstall queued the task “${task}”`);
        expect(one(panel, `SELECT template FROM vm WHERE username = ${quote(VM)};`) === TEMPLATE, "the VM's row does not name the new template");
        await shots.take(page, "vm-reinstall-task");
        await page.keyboard.press("Escape");
        await page.getByTestId("task-log").waitFor({ state: "detached" });

        // The audit log holds what was done, filtered by action and dates.
        await page.getByRole("tab", { name: "Activity" }).click();
        const rows = page.getByTestId("vm-audit-row");
        await page.getByRole("table", { name: "Audit log" }).getByText(`Install template ${TEMPLATE}`).waitFor();
        for (const text of ["PCI device allocated: 0000:03:00.0 (E2E accelerator)", "PCI device removed: 0000:03:00.0 (E2E accelerator)", "Updated bw_throttle_speed_mbps"])
          await page.getByRole("table", { name: "Audit log" }).getByText(text).waitFor();
        await page.getByRole("button", { name: `Task ${taskId}`, exact: true }).waitFor();
        await page.getByText("No traffic measured yet").waitFor();
        await settled(page);
        await shots.take(page, "vm-activity");
        await checkAccessibility(page, "VM activity");
        await page.getByLabel("Action contains").fill("pci");
        await page.getByLabel("Action contains").press("Enter");
        await page.getByTestId("vm-audit-total").filter({ hasText: "2 entries" }).waitFor();
        expect((await rows.count()) === 2, `the PCI filter shows ${await rows.count()} rows`);
        await page.getByLabel("From").fill(utcDay(1));
        await page.getByLabel("To").fill(utcDay(0));
        await page.getByLabel("To").press("Enter");
        await page.getByText("The end lies before the start").waitFor();
        await page.getByLabel("To").fill(utcDay(1));
        await page.getByLabel("To").press("Enter");
        await page.getByText("No entry matches").waitFor();
        await shots.take(page, "vm-activity-filtered");
        await checkAccessibility(page, "VM activity, nothing matches");
        await page.getByLabel("From").fill(utcDay(-1));
        await page.getByLabel("From").press("Enter");
        await page.getByTestId("vm-audit-total").filter({ hasText: "2 entries" }).waitFor();

        const ended = await endedTask(page, taskId);
        expect(ended.task.status === "Failed", `the reinstall on the refusing node ended ${ended.task.status}`);
      },
    },
    {
      name: "node extras: pin a VM's process and undo it, the node's throttle, a pool's VMs to one owner",
      needsTasks: true,
      async run(ctx) {
        if (!panel.seal) return;
        const page = await signedIn(ctx, panel, "192.0.2.66");
        prepare();
        const host = panel.vm.node;

        // The pin runs as a task on the node; its window opens and the node
        // printed what the script did.
        await page.goto(`${base}/nodes/${host}?tab=cpu-pins`);
        const pin = page.getByRole("region", { name: "Pin a VM's process" });
        await pin.getByRole("textbox", { name: "VM" }).click();
        await page.getByRole("option", { name: PIN_VM, exact: true }).click();
        await pin.getByRole("textbox", { name: "CPU" }).click();
        await page.getByRole("option", { name: "0", exact: true }).click();
        await settled(page);
        await shots.take(page, "node-cpu-pin");
        await checkAccessibility(page, "node CPU pins");
        await pin.getByRole("button", { name: "Pin", exact: true }).press("Enter");
        await page.waitForURL(/[?&]task=\d+/);
        const pinned = await endedTask(page, Number(new URL(page.url()).searchParams.get("task")));
        expect(pinned.task.description === `CPU Pin ${PIN_VM}` && pinned.task.status === "Complete", `the pin task: ${JSON.stringify(pinned.task)}`);
        expect(pinned.content.includes("CPU pinned"), `the node printed: ${pinned.content}`);
        await page.getByTestId("task-status").filter({ hasText: "Complete" }).waitFor();
        await shots.take(page, "node-cpu-pin-task");
        await page.keyboard.press("Escape");
        await page.getByTestId("task-log").waitFor({ state: "detached" });
        await pin.getByRole("button", { name: "Undo pin" }).click();
        await page.waitForURL(/[?&]task=\d+/);
        const reset = await endedTask(page, Number(new URL(page.url()).searchParams.get("task")));
        expect(reset.task.description === `CPU Reset ${PIN_VM}` && reset.content.includes("CPU pinning reset"), `the undo task: ${JSON.stringify(reset.task)} ${reset.content}`);
        await page.keyboard.press("Escape");
        await page.getByTestId("task-log").waitFor({ state: "detached" });

        // The node's throttle, set and lifted with Enter.
        await page.getByRole("tab", { name: "Administration" }).click();
        const region = page.getByRole("region", { name: "Bandwidth throttle" });
        const field = region.getByLabel("Throttle (Mbit/s)");
        await field.fill("200");
        await field.press("Enter");
        await rowBecomes(page, panel, `SELECT bw_throttle_speed_mbps FROM nodes WHERE hostname = ${quote(host)};`, "200", "node throttle");
        await page.getByTestId("node-throttle-now").filter({ hasText: "held to 200 Mbit/s" }).waitFor();
        await shots.take(page, "node-throttle");
        await checkAccessibility(page, "node administration with the throttle");
        await field.fill("");
        await field.press("Enter");
        await rowBecomes(page, panel, `SELECT COALESCE(bw_throttle_speed_mbps, 'none') FROM nodes WHERE hostname = ${quote(host)};`, "none", "lifted node throttle");

        // Every VM of the pool goes to one account, after a confirmation
        // naming the pool and the account.
        const give = page.getByRole("region", { name: "Give a pool's VMs to one account" });
        await give.getByRole("textbox", { name: "Server pool" }).click();
        await page.getByRole("option", { name: POOL, exact: true }).click();
        await give.getByLabel("New owner").fill("admin");
        await give.getByLabel("New owner").press("Enter");
        const dialog = page.getByRole("dialog", { name: `Give the VMs of ${POOL} to admin` });
        await dialog.waitFor();
        await shots.take(page, "node-pool-owner-confirm");
        await checkAccessibility(page, "pool owner confirmation");
        await dialog.getByRole("button", { name: "Give VMs" }).click();
        await rowBecomes(page, panel, `SELECT owner FROM vm WHERE username = ${quote(POOL_VM)};`, "admin", "pool owner change");
        await page.getByText(`Every VM of ${POOL} now belongs to admin.`).waitFor();
        expect(one(panel, `SELECT owner FROM vm WHERE username = ${quote(PIN_VM)};`) === "e2e-nobody", "a VM outside the pool changed hands");
      },
    },
    {
      name: "vm and node extras on a phone-sized screen",
      needsTasks: true,
      contextOptions: { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true },
      async run(ctx) {
        if (!panel.seal) return;
        const page = await signedIn(ctx, panel, "192.0.2.67");
        prepare();
        await page.goto(`${base}/vms?q=${VM}`);
        await page.getByTestId(`vm-usage-${VM}`).waitFor();
        await shots.take(page, "phone-vms-usage");
        await checkAccessibility(page, "VM list with usage bars on a phone");
        for (const [tab, shot] of [
          ["devices", "phone-vm-pci"],
          ["reinstall", "phone-vm-reinstall"],
          ["activity", "phone-vm-activity"],
        ]) {
          await page.goto(`${base}/vms/${VM}?tab=${tab}`);
          await page.getByRole("heading", { name: VM, exact: true }).waitFor();
          await page.getByRole("tabpanel").waitFor();
          await settled(page);
          await shots.take(page, shot);
          await checkAccessibility(page, `VM ${tab} on a phone`);
        }
        await page.goto(`${base}/nodes/${panel.vm.node}?tab=cpu-pins`);
        await page.getByRole("region", { name: "Pin a VM's process" }).waitFor();
        await shots.take(page, "phone-node-cpu-pin");
        await checkAccessibility(page, "node CPU pins on a phone");
      },
    },
  ];
}
