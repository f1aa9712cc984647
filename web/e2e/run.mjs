// End-to-end test of the web application against a real moxel, driven in
// Debian's chromium through playwright-core. Screenshots of every view go to
// e2e/out/ (or $E2E_OUT).
//
//   node e2e/run.mjs            the real test; exits 77 (skipped) while there
//                               is no moxel binary or no chromium
//   node e2e/run.mjs --standin  the same flows against e2e/standin.mjs, to
//                               look at the views without a server
//
// The real test runs moxel inside its own mount, network and PID namespaces
// with tmpfs over the folders it writes, so the host stays untouched.

import { spawnSync } from "node:child_process";
import { copyFileSync, existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { runFlows } from "./flows.mjs";
import { CHROMIUM } from "./helpers.mjs";

const SKIP = 77;
const here = path.dirname(fileURLToPath(import.meta.url));
const web = path.dirname(here);
const repo = path.dirname(web);
const out = process.env.E2E_OUT || path.join(here, "out");
const standin = process.argv.includes("--standin");

function skip(why) {
  console.log(`web e2e: skipped: ${why}`);
  process.exit(SKIP);
}

function findMoxel() {
  const candidates = [
    process.env.MOXEL_BIN,
    process.env.MOXEL_BINARY_DIR && path.join(process.env.MOXEL_BINARY_DIR, "panel", "moxel"),
    path.join(repo, "build", "debug", "panel", "moxel"),
    path.join(repo, "build", "release", "panel", "moxel"),
  ].filter(Boolean);
  const found = candidates.find((c) => existsSync(c));
  return { found: found && path.resolve(found), looked: candidates };
}

async function main() {
  if (!existsSync(CHROMIUM)) skip(`no browser at ${CHROMIUM} (install the Debian package chromium-headless-shell)`);
  if (!existsSync(path.join(web, "dist", "index.html")) && standin) skip("web/dist is not built (npm run build)");
  let chromium;
  try {
    ({ chromium } = await import("playwright-core"));
  } catch {
    skip("playwright-core is not installed (npm ci in web/)");
  }

  if (!standin) {
    const { found, looked } = findMoxel();
    if (!found) skip(`no moxel binary yet (looked at ${looked.join(", ")}); build the panel, or set MOXEL_BIN`);
    if (process.env.WEB_E2E_INSIDE !== "1") {
      if (process.getuid?.() !== 0) skip("the panel test needs root for its namespaces");
      // Re-run this script in fresh namespaces; the panel binds ports 80 and
      // 443 and writes fixed folders there.
      const r = spawnSync("unshare", ["--mount", "--net", "--pid", "--fork", "--mount-proc", "--propagation", "private", process.execPath, ...process.argv.slice(1)], {
        stdio: "inherit",
        env: { ...process.env, WEB_E2E_INSIDE: "1", MOXEL_BIN: found },
      });
      process.exit(r.status ?? 1);
    }
  }

  // Shots of an earlier run would pass for this run's in review.
  if (existsSync(out))
    for (const f of readdirSync(out)) if (/\.(png|log)$/.test(f)) rmSync(path.join(out, f), { force: true });
  const tmp = mkdtempSync(path.join(os.tmpdir(), "web-e2e-"));
  let panel;
  let smtp;
  try {
    if (standin) {
      const { startStandin } = await import("./standin.mjs");
      panel = await startStandin({ dist: path.join(web, "dist"), password: "standin-password" });
    } else {
      const { startPanel } = await import("./panel.mjs");
      panel = await startPanel({ bin: process.env.MOXEL_BIN, repo, tmp });
      // The mail server the SMTP settings flow sends its test mail to.
      const { startSmtp } = await import("./smtp.mjs");
      smtp = await startSmtp(repo, tmp);
      panel.smtp = smtp;
    }
    const [passed, failed] = await runFlows(chromium, panel, out, tmp);
    // The panel's own output goes next to the screenshots, for whoever
    // reads a failed run.
    for (const f of panel.logFiles?.() ?? []) copyFileSync(f, path.join(out, path.basename(f)));
    // A CI run keeps only what was printed: the end of each log goes with a failure.
    if (failed)
      for (const f of panel.logFiles?.() ?? []) {
        const lines = readFileSync(f, "utf8").trimEnd().split("\n");
        console.log(`--- the last lines of ${path.basename(f)}:\n${lines.slice(-40).join("\n")}`);
      }
    console.log(`screenshots: ${out}`);
    console.log(`${passed} passed, ${failed} failed`);
    process.exitCode = failed ? 1 : 0;
  } catch (e) {
    console.log(`web e2e: setup failed: ${e instanceof Error ? e.stack : e}`);
    console.log("0 passed, 1 failed");
    process.exitCode = 1;
  } finally {
    await panel?.stop().catch(() => undefined);
    await smtp?.stop().catch(() => undefined);
    rmSync(tmp, { recursive: true, force: true });
  }
}

await main();
