// The consoles of a VM that really runs: a boot-sector guest under QEMU on
// the panel's VM node (tests/harness's moxel-test-node). The guest answers
// each byte typed on its serial port, lower-case letters turned upper-case,
// so what the terminal shows is the guest's answer and not a local echo; its
// screen is white text on blue, which the VNC canvas must show. A backup of
// its disk is taken and restored through the API, as the page would.

import { checkAccessibility, expect, signedIn } from "./helpers.mjs";

// A start runs a whole script on the node and boots the guest under TCG: on
// a loaded 2-core machine that can take minutes.
const TASK_LIMIT = 300_000;
const CONSOLE_LIMIT = 120_000;

// The page's own API calls, with the page's session; form values go as the
// write routes read them.
async function callAPI(page, method, route, form) {
  return page.evaluate(
    async ([m, r, f]) => {
      const init = { method: m, headers: { Accept: "application/json" } };
      if (f) {
        init.headers["Content-Type"] = "application/x-www-form-urlencoded";
        init.body = new URLSearchParams(f).toString();
      }
      const res = await fetch("/api/v1" + r, init);
      return { status: res.status, body: await res.text() };
    },
    [method, route, form ?? null],
  );
}

// Runs a VM action that answers a task, and waits for the task's end.
async function runTask(page, vm, action, form) {
  const r = await callAPI(page, "POST", `/vms/${vm}/${action}`, form);
  expect(r.status === 200, `${action} of ${vm} answered ${r.status}: ${r.body}`);
  const id = JSON.parse(r.body)?.data?.task?.id;
  expect(Number.isInteger(id), `${action} of ${vm} answered no task: ${r.body}`);
  const until = Date.now() + TASK_LIMIT;
  for (;;) {
    const log = await callAPI(page, "GET", `/tasks/${id}/log`);
    const task = log.status === 200 ? JSON.parse(log.body)?.data : null;
    const status = task?.task?.status;
    if (status === "Complete") return;
    if (status === "Failed" || status === "Cancelled" || Date.now() > until)
      throw new Error(`${action} of ${vm} ended ${status ?? "without an answer"}: ${task?.content ?? log.body}`);
    await page.waitForTimeout(1000);
  }
}

// Waits for the console to say it is connected; a timeout names the state
// it stayed in, which is what tells a refusal from a hang.
async function connected(page, what) {
  const state = page.getByTestId("console-state");
  await page.locator('[data-testid="console-state"][data-state="connected"]').waitFor({ timeout: CONSOLE_LIMIT }).catch(async (e) => {
    const shown = await state.evaluate((el) => `${el.dataset.state}: ${el.textContent}`).catch(() => "no console state");
    throw new Error(`the ${what} did not connect (${shown}): ${e.message}`);
  });
}

async function terminalText(page) {
  return page.getByTestId("terminal").locator(".xterm-rows").innerText();
}

// The canvas's share of the guest's blue, and how many white text pixels lie
// in its first row of cells, where the guest wrote its line. The VNC
// listener may send lossy pictures, so the colours are near, not exact.
async function screenColours(page) {
  return page.getByTestId("vnc-screen").locator("canvas").evaluate((c) => {
    const { width, height } = c;
    if (!width || !height) return { blue: 0, firstRowText: 0, width, height };
    const px = c.getContext("2d").getImageData(0, 0, width, height).data;
    const firstRow = Math.floor(height / 25);
    let blue = 0;
    let firstRowText = 0;
    for (let i = 0; i < px.length; i += 4) {
      const [r, g, b] = [px[i], px[i + 1], px[i + 2]];
      if (b > 120 && r < 70 && g < 70) blue++;
      else if (r > 180 && g > 180 && b > 180 && i / 4 / width < firstRow) firstRowText++;
    }
    return { blue: blue / (px.length / 4), firstRowText, width, height };
  });
}

// Opens the terminal and waits until the node's attach client has put its
// terminal in raw mode (it says so once it has): what is typed before that
// the node's terminal would echo itself.
async function openTerminal(page, panel) {
  await page.goto(`${panel.baseURL}/vms/${panel.vm.name}/terminal`);
  await page.getByRole("heading", { name: `Terminal of ${panel.vm.name}` }).waitFor();
  await connected(page, "terminal");
  await page.waitForFunction(
    () => document.querySelector('[data-testid="terminal"] .xterm-rows')?.textContent?.includes("to disconnect]"),
    null,
    { timeout: CONSOLE_LIMIT, polling: 250 },
  );
}

// Types a line and waits for the guest's answer, in upper case.
async function typeAndRead(page, text) {
  await page.keyboard.type(text);
  await page.keyboard.press("Enter");
  await page.waitForFunction(
    (want) => document.querySelector('[data-testid="terminal"] .xterm-rows')?.textContent?.includes(want),
    text.toUpperCase(),
    { timeout: CONSOLE_LIMIT, polling: 250 },
  );
  expect(!(await terminalText(page)).includes(text), "the terminal shows the typed text itself, not only the guest's answer");
}

async function openScreen(page, panel) {
  await page.goto(`${panel.baseURL}/vms/${panel.vm.name}/vnc`);
  await page.getByRole("heading", { name: `Screen of ${panel.vm.name}` }).waitFor();
  await connected(page, "screen");
  // The first picture follows the connection.
  await page.waitForFunction(
    () => {
      const c = document.querySelector('[data-testid="vnc-screen"] canvas');
      if (!(c instanceof HTMLCanvasElement) || !c.width || !c.height) return false;
      const px = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
      let blue = 0;
      for (let i = 0; i < px.length; i += 4) if (px[i + 2] > 120 && px[i] < 70 && px[i + 1] < 70) blue++;
      return blue / (px.length / 4) > 0.5;
    },
    null,
    { timeout: CONSOLE_LIMIT, polling: 500 },
  );
}

export function consoleFlows(panel, shots) {
  if (!panel.vm) return [];
  const vm = panel.vm.name;
  return [
    {
      name: "VM consoles: start the VM, type into its terminal, see its screen",
      needsTasks: true,
      async run(ctx) {
        panel.vm.add();
        const page = await signedIn(ctx, panel, "192.0.2.61");
        await runTask(page, vm, "start");

        await openTerminal(page, panel);
        // The terminal has the keyboard as soon as it shows.
        expect(
          await page.evaluate(() => document.querySelector('[data-testid="terminal"]')?.contains(document.activeElement) ?? false),
          "the terminal does not have the focus",
        );
        await typeAndRead(page, "moxel web");
        await shots.take(page, "vm-terminal");
        await checkAccessibility(page, "VM terminal");
        // The way out, by keyboard: back to the page, on the way to the VM.
        await page.keyboard.press("Control+BracketRight");
        const left = await page.evaluate(() => document.activeElement?.getAttribute("href"));
        expect(left === `/vms/${vm}`, `the leave key put the focus on ${left}`);

        await openScreen(page, panel);
        const colours = await screenColours(page);
        // A text screen of 80 x 25 cells: blue everywhere but for the text.
        expect(colours.width >= 640 && colours.height >= 400, `the screen is ${colours.width}x${colours.height}`);
        // "moxel guest screen": 18 characters of a 9 x 16 cell font.
        expect(colours.firstRowText > 150, `the screen shows no text in its first row (${JSON.stringify(colours)})`);
        expect(
          await page.evaluate(() => document.querySelector('[data-testid="vnc-screen"]')?.contains(document.activeElement) ?? false),
          "the screen does not have the focus",
        );
        await shots.take(page, "vm-vnc");
        await checkAccessibility(page, "VM screen");
        await page.keyboard.press("Control+BracketRight");
        const back = await page.evaluate(() => document.activeElement?.getAttribute("href"));
        expect(back === `/vms/${vm}`, `the leave key put the focus on ${back}`);

        // A copy of the disk beside it, and the VM restored from it: stopped,
        // its disk written back, started again, and answering once more.
        await runTask(page, vm, "backup-create", { type: "snapshot" });
        const list = await callAPI(page, "GET", `/vms/${vm}/backups`);
        const rows = JSON.parse(list.body)?.data?.rows ?? [];
        expect(list.status === 200 && rows.length === 1 && rows[0].type === "snapshot", `the backups of ${vm}: ${list.body}`);
        await runTask(page, vm, "backup-restore", { filename: rows[0].filename });
        await openTerminal(page, panel);
        await typeAndRead(page, "restored");
        await shots.take(page, "vm-terminal-restored");
      },
    },
    {
      name: "VM consoles on a phone-sized screen",
      needsTasks: true,
      contextOptions: { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true },
      async run(ctx) {
        const page = await signedIn(ctx, panel, "192.0.2.62");
        await openTerminal(page, panel);
        await shots.take(page, "phone-vm-terminal");
        await checkAccessibility(page, "VM terminal on a phone");
        await openScreen(page, panel);
        await shots.take(page, "phone-vm-vnc");
        await checkAccessibility(page, "VM screen on a phone");
      },
    },
  ];
}
