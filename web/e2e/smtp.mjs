// A real SMTP server for the test mail: the mail tests' own aiosmtpd peer
// (panel/services/mail/mailtest/smtpd.py, Debian's python3-aiosmtpd), plain
// SMTP on loopback, every accepted message written to a JSON-lines log.

import { spawn } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";

export async function startSmtp(repo, tmp) {
  const script = path.join(repo, "panel", "services", "mail", "mailtest", "smtpd.py");
  const log = path.join(tmp, "smtp.jsonl");
  const portFile = path.join(tmp, "smtp.port");
  // Debian's python, where python3-aiosmtpd is installed.
  const proc = spawn("/usr/bin/python3", [script, "--mode", "plain", "--log", log, "--port-file", portFile], { stdio: ["ignore", "ignore", "pipe"] });
  let err = "";
  proc.stderr.on("data", (d) => (err += d));
  // Python starts slowly on a loaded machine.
  const until = Date.now() + 120_000;
  while (!existsSync(portFile)) {
    if (proc.exitCode !== null || Date.now() > until) {
      proc.kill("SIGKILL");
      throw new Error(`the SMTP peer did not start: ${err}`);
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  const port = Number(readFileSync(portFile, "utf8"));
  return {
    port,
    // The accepted messages: envelope and the message text.
    messages() {
      if (!existsSync(log)) return [];
      return readFileSync(log, "utf8")
        .split("\n")
        .filter((l) => l.trim() !== "")
        .map((l) => JSON.parse(l))
        .filter((e) => e.event === "message")
        .map((e) => ({ from: e.mail_from, to: e.rcpt_tos, text: Buffer.from(e.content, "base64").toString("utf8") }));
    },
    async stop() {
      if (proc.exitCode !== null) return;
      const done = new Promise((r) => proc.once("exit", r));
      proc.kill("SIGTERM");
      await done;
    },
  };
}
