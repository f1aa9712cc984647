// The container views: an administrator adds the local image registry,
// creates a container from one of its images (the image's volumes found by
// inspection), follows the creation task, opens its console, adds a volume
// and deletes the container again; every view is checked with axe and shot
// on a desktop and a phone-sized screen. The panel object's `containers` names the node, the
// registry and the image; without it the flows are skipped.

import { checkAccessibility, expect, openView, signedIn } from "./helpers.mjs";

const NAME = "e2e-app";
// Reaching the node and starting the shell on a loaded machine.
const CONSOLE_LIMIT = 120_000;

// The task window follows the task to its end; the flow then closes it.
async function taskEnds(page, what) {
  const status = page.getByTestId("task-status");
  await status.filter({ hasText: /Complete|Failed/ }).waitFor({ timeout: 240_000 });
  const text = await status.innerText();
  const log = await page.getByTestId("task-log").innerText().catch(() => "");
  expect(/complete/i.test(text), `${what} ended ${text}: ${log.slice(-600)}`);
  await page.keyboard.press("Escape");
  await page.getByTestId("task-log").waitFor({ state: "detached" });
}

// Waits until the console says it is connected, types a command with the
// keyboard in the terminal and waits for the container's answer to it. No
// Enter follows: the stand-in's answer to a lone carriage return would
// write over the answer on the screen the shot keeps.
async function consoleAnswers(page, command) {
  await page.locator('[data-testid="console-state"][data-state="connected"]').waitFor({ timeout: CONSOLE_LIMIT });
  expect(
    await page.evaluate(() => document.querySelector('[data-testid="terminal"]')?.contains(document.activeElement) ?? false),
    "the terminal does not have the focus",
  );
  // One input event: the command reaches the shell as one message.
  await page.keyboard.insertText(command);
  const want = `echo:${command}`;
  await page
    .waitForFunction((w) => document.querySelector('[data-testid="terminal"] .xterm-rows')?.textContent?.includes(w), want, { timeout: CONSOLE_LIMIT })
    .catch(async () => {
      const shown = await page.getByTestId("terminal").locator(".xterm-rows").innerText();
      const state = await page.getByTestId("console-state").innerText();
      throw new Error(`the console never showed ${JSON.stringify(want)} (state: ${state}); it shows: ${shown}`);
    });
}

async function settle(page) {
  await page.waitForFunction(() => document.querySelectorAll('[aria-busy="true"]').length === 0, null, { timeout: 30_000 });
}

export function containerFlows(panel, shots) {
  const ct = panel.containers;
  if (!ct) return [];
  return [
    {
      name: "containers: registry, create from its image, volume, delete",
      needsTasks: true,
      async run(ctx) {
        const page = await signedIn(ctx, panel, "192.0.2.61");
        await openView(page, "Containers");
        await settle(page);
        await shots.take(page, "containers");
        await checkAccessibility(page, "container list");

        // The registry the image comes from, added by keyboard alone.
        await page.getByRole("link", { name: "Registries" }).click();
        await page.getByRole("heading", { name: "Image registries" }).waitFor();
        await page.getByRole("button", { name: "Add registry" }).first().click();
        const dialog = page.getByRole("dialog", { name: "Add an image registry" });
        await dialog.getByLabel("Name", { exact: false }).first().fill(ct.registry.name);
        await dialog.getByLabel("Address").fill(ct.registry.url);
        if (ct.registry.insecure) await dialog.getByLabel("Do not check the registry's certificate").check();
        await shots.take(page, "container-registry-add");
        await checkAccessibility(page, "registry form");
        await dialog.getByLabel("Address").press("Enter");
        await dialog.waitFor({ state: "detached" });
        await page.getByTestId(`registry-row-${ct.registry.name}`).waitFor();
        await shots.take(page, "container-registries");
        await checkAccessibility(page, "registries");

        // Creation: the node, a name, the registry's image and its volumes.
        await page.getByRole("link", { name: "Containers" }).first().click();
        await page.getByRole("link", { name: "New container" }).first().click();
        await page.getByRole("heading", { name: "New container" }).waitFor();
        await page.getByRole("textbox", { name: "Node", exact: true }).click();
        await page.getByRole("option", { name: ct.node }).click();
        await page.getByRole("textbox", { name: "Name", exact: true }).fill(NAME);
        await page.getByRole("textbox", { name: "Image", exact: true }).fill(ct.image);
        await page.keyboard.press("Escape");
        await page.getByRole("button", { name: "Inspect" }).click();
        const inspection = page.getByTestId("inspection");
        await inspection.waitFor({ timeout: 60_000 });
        if (ct.volumePath) {
          const text = await inspection.innerText();
          expect(text.includes(ct.volumePath), `the inspection reads: ${text}`);
          expect((await page.getByRole("textbox", { name: "Path of volume 1" }).inputValue()) === ct.volumePath, "the image's volume was not added");
        }
        await shots.take(page, "container-create");
        await checkAccessibility(page, "container creation");
        await page.getByRole("textbox", { name: "Name", exact: true }).press("Enter");
        await page.waitForURL(new RegExp(`/containers/${NAME}\\?task=\\d+`));
        await page.getByTestId("task-log").waitFor();
        await shots.take(page, "container-create-task");
        await taskEnds(page, "the creation");

        await page.getByRole("heading", { name: NAME, exact: true }).waitFor();
        await page.getByTestId("container-status").filter({ hasText: "running" }).waitFor({ timeout: 60_000 });
        await shots.take(page, "container-overview");
        await checkAccessibility(page, "container overview");
        // The console: a terminal on the container's shell, reached through
        // the node's container-manager proxy, whose stand-in answers each
        // input as "echo:" and the input.
        await page.getByRole("link", { name: "Console" }).click();
        await page.getByRole("heading", { name: `Console of ${NAME}` }).waitFor();
        await consoleAnswers(page, "uname -n");
        await shots.take(page, "container-console");
        await checkAccessibility(page, "container console");
        await page.getByRole("link", { name: NAME }).click();
        await page.getByRole("heading", { name: NAME, exact: true }).waitFor();
        await page.getByRole("tab", { name: "Graphs" }).click();
        await settle(page);
        await shots.take(page, "container-graphs");
        await checkAccessibility(page, "container graphs");

        // A volume, added from the keyboard.
        await page.getByRole("tab", { name: "Volumes" }).click();
        await page.getByRole("button", { name: "Add volume" }).click();
        const add = page.getByRole("dialog", { name: `Add volumes to ${NAME}` });
        await add.getByRole("textbox", { name: "Name of volume 1" }).fill("logs");
        await add.getByRole("textbox", { name: "Path of volume 1" }).fill("/var/log/app");
        await add.getByRole("textbox", { name: "Size of volume 1 in GiB" }).fill("2");
        await shots.take(page, "container-volume-add");
        await checkAccessibility(page, "volume form");
        await add.getByRole("textbox", { name: "Size of volume 1 in GiB" }).press("Enter");
        await add.waitFor({ state: "detached", timeout: 60_000 });
        const row = page.getByTestId("volume-row-logs");
        await row.waitFor();
        const cells = await row.locator("td").allInnerTexts();
        expect(cells[1] === "/var/log/app" && cells[2] === "2.0 GiB", `the new volume reads ${cells.join(" | ")}`);
        await shots.take(page, "container-volumes");
        await checkAccessibility(page, "container volumes");

        // Deleting asks first, naming the container; the list loses it.
        await page.getByRole("tab", { name: "Overview" }).click();
        await page.getByRole("button", { name: "Delete" }).click();
        const confirm = page.getByRole("dialog", { name: `Delete ${NAME}` });
        await confirm.waitFor();
        await shots.take(page, "container-delete-confirm");
        await checkAccessibility(page, "container delete confirmation");
        await confirm.getByRole("button", { name: "Delete" }).click();
        await page.waitForURL(/\/containers\?task=\d+/);
        await taskEnds(page, "the deletion");
        await page.getByTestId(`container-row-${NAME}`).waitFor({ state: "detached", timeout: 60_000 });
        await shots.take(page, "containers-after-delete");
      },
    },
    {
      name: "container views on a phone-sized screen",
      contextOptions: { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true },
      async run(ctx) {
        const page = await signedIn(ctx, panel, "192.0.2.62");
        await openView(page, "Containers");
        await settle(page);
        await shots.take(page, "phone-containers");
        await checkAccessibility(page, "container list on a phone");
        await page.getByRole("link", { name: "New container" }).first().click();
        await page.getByRole("heading", { name: "New container" }).waitFor();
        await shots.take(page, "phone-container-create");
        await checkAccessibility(page, "container creation on a phone");
        await page.goto(`${panel.baseURL}/containers/registries`);
        await page.getByRole("heading", { name: "Image registries" }).waitFor();
        await settle(page);
        await shots.take(page, "phone-container-registries");
        await checkAccessibility(page, "registries on a phone");
        await page.goto(`${panel.baseURL}/containers/${ct.existing}`);
        await page.getByRole("heading", { name: ct.existing, exact: true }).waitFor();
        await page.getByTestId("container-status").filter({ hasText: "running" }).waitFor({ timeout: 60_000 });
        await settle(page);
        await shots.take(page, "phone-container");
        await checkAccessibility(page, "container on a phone");
        await page.getByRole("tab", { name: "Volumes" }).click();
        await settle(page);
        await shots.take(page, "phone-container-volumes");
        await checkAccessibility(page, "container volumes on a phone");

        await page.getByRole("tab", { name: "Overview" }).click();
        await page.getByRole("link", { name: "Console" }).click();
        await page.getByRole("heading", { name: `Console of ${ct.existing}` }).waitFor();
        await consoleAnswers(page, "id -un");
        await shots.take(page, "phone-container-console");
        await checkAccessibility(page, "container console on a phone");

        // A console the panel cannot reach (its gateway answers 502) says
        // so above the terminal rather than staying blank.
        await page.route("**/console-token", (r) => r.fulfill({ status: 502, contentType: "text/html", body: "<html><body>Bad Gateway</body></html>" }));
        await page.reload();
        await page.getByRole("heading", { name: `Console of ${ct.existing}` }).waitFor();
        const unreachable = page.locator('[data-testid="console-state"]:is([data-state="waiting"], [data-state="failed"])');
        await unreachable.waitFor({ timeout: CONSOLE_LIMIT });
        const said = await unreachable.innerText();
        expect(/not answering/i.test(said), `the console's state reads ${JSON.stringify(said)}`);
        await shots.take(page, "phone-container-console-unreachable");
        await page.unroute("**/console-token");
      },
    },
  ];
}
