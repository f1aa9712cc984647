// Starts a real moxel for the end-to-end test. Runs only inside the private
// namespaces that run.mjs makes: tmpfs over every folder the panel writes,
// loopback only, the panel on ports 80 and 443 of its own network.
//
// The panel's first start installs the schema and prints the administrator's
// password. When the panel serves its task routes and streams, the test then
// adds a node (an sshd on 127.0.0.1:2222 whose key only runs the test's own
// task script) and one unfinished task, and starts the panel a second time:
// the task engine runs the task again, a task with output to follow live.
// Otherwise the first start is the one the flows use.

import { spawn, spawnSync } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import { chmodSync, copyFileSync, existsSync, mkdirSync, readFileSync, readdirSync, statSync, writeFileSync } from "node:fs";
import https from "node:https";
import path from "node:path";

const FOLDERS = ["/etc/tavrinx", "/var/lib/tavrinx", "/usr/lib/tavrinx", "/tmp/acme"];
const DB = "/var/lib/tavrinx/panel.db";
// The test's own checks go to the port-80 pass-through (loopback only); the
// browser goes where people meet the panel: the HTTPS gateway on port 443,
// with the self-signed certificate of a first start.
const BASE = "http://127.0.0.1";
const APP = process.env.E2E_BASE || "https://127.0.0.1";
const NODE = "e2e-node";
const SSH_PORT = 2222;
const MARK = "web-e2e-task";
// A node of its own with a real VM under TCG (tests/harness's
// moxel-test-node), the VM on it, and an image registry beside it.
const VM_NODE = "e2e-vm-node";
const VM = "vmweb1";

function run(cmd, args, opts = {}) {
  const r = spawnSync(cmd, args, { encoding: "utf8", ...opts });
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(" ")}: ${r.stderr || r.stdout || r.error}`);
  return r.stdout;
}

function sql(statement) {
  return run("sqlite3", ["-bail", "-cmd", ".timeout 5000", DB, statement]);
}

function quote(s) {
  return "'" + String(s).replaceAll("'", "''") + "'";
}

// The legacy reversible form of the stored-secret text, which the task
// runner reads for node keys: byte i plus key byte (i - 1) mod L, Base64.
function legacyEncrypt(plain, key) {
  const k = Buffer.from(key);
  const p = Buffer.from(plain);
  const out = Buffer.alloc(p.length);
  for (let i = 0; i < p.length; i++) out[i] = (p[i] + k[(i - 1 + k.length) % k.length]) & 0xff;
  return out.toString("base64");
}

function findSchema(repo) {
  if (process.env.MOXEL_SCHEMA) return process.env.MOXEL_SCHEMA;
  const seen = [];
  const walk = (dir, depth) => {
    if (depth > 4) return null;
    for (const name of readdirSync(dir)) {
      if (name.startsWith(".") || name === "node_modules" || name === "build") continue;
      const p = path.join(dir, name);
      if (name === "db_postgres.sql") return p;
      if (statSync(p).isDirectory()) {
        const hit = walk(p, depth + 1);
        if (hit) return hit;
      }
    }
    seen.push(dir);
    return null;
  };
  const hit = walk(repo, 0);
  if (!hit) throw new Error("the base schema file db_postgres.sql was not found in the tree (set MOXEL_SCHEMA)");
  return hit;
}

// The first start installs the schema and hashes the first password under the
// sanitizers: far beyond 30 s on a loaded 2-core machine. The start the
// browser uses waits for the gateway too: until its self-signed certificate
// is stored, each handshake makes a 4096-bit key of its own, which under the
// sanitizers on a loaded machine outlasts the browser's 30 s handshake limit.
async function waitHealthy(proc, logFile, { gateway = false, ms = 120_000 } = {}) {
  const until = Date.now() + ms;
  const failed = (what) => new Error(`${what}; its output:\n${readFileSync(logFile, "utf8").slice(-4000)}`);
  const checks = [() => plainHealth(), ...(gateway ? [() => gatewayHealth(until)] : [])];
  for (const answers of checks) {
    for (;;) {
      if (proc.exitCode !== null) throw failed(`moxel ended with status ${proc.exitCode}`);
      if (await answers().catch(() => false)) break;
      if (Date.now() >= until) throw failed(`moxel did not answer on ${BASE} and ${APP} within ${ms / 1000} s`);
      await new Promise((r) => setTimeout(r, 200));
    }
  }
}

async function plainHealth() {
  const r = await fetch(BASE + "/api/v1/health");
  return r.ok && (await r.json())?.data?.status === "ok";
}

// The gateway's certificate is the panel's own self-signed one.
function gatewayHealth(until) {
  return new Promise((resolve, reject) => {
    const req = https.get(APP + "/api/v1/health", { rejectUnauthorized: false }, (res) => {
      res.resume();
      res.on("end", () => resolve(res.statusCode === 200));
    });
    req.setTimeout(Math.max(1, until - Date.now()), () => req.destroy(new Error("no answer")));
    req.on("error", reject);
  });
}

function startMoxel(bin, tmp, n) {
  const logFile = path.join(tmp, `moxel-${n}.log`);
  writeFileSync(logFile, "");
  const proc = spawn(bin, [], { cwd: tmp, stdio: ["ignore", "pipe", "pipe"] });
  proc.stdout.on("data", (d) => writeFileSync(logFile, d, { flag: "a" }));
  proc.stderr.on("data", (d) => writeFileSync(logFile, d, { flag: "a" }));
  return { proc, logFile };
}

async function stopProc(proc, ms = 10_000) {
  if (!proc || proc.exitCode !== null) return;
  proc.kill("SIGTERM");
  const done = new Promise((r) => proc.once("exit", r));
  const t = setTimeout(() => proc.kill("SIGKILL"), ms);
  await done;
  clearTimeout(t);
}

function startNode(tmp) {
  const dir = path.join(tmp, "node");
  mkdirSync(dir, { recursive: true });
  run("ssh-keygen", ["-q", "-t", "ed25519", "-N", "", "-f", path.join(dir, "host_key")]);
  run("ssh-keygen", ["-q", "-t", "ed25519", "-N", "", "-C", "", "-f", path.join(dir, "panel_key")]);
  // The key may run the test's task script and nothing else: the runner
  // sends "exec 3<&0; echo <Base64 script> | base64 -d | setsid -w bash -s
  // <tag>", the tag being letters, digits, "_" or "-", and the script reads
  // its secrets from descriptor 3, the session's input.
  const gate = path.join(dir, "gate.sh");
  writeFileSync(
    gate,
    `#!/bin/sh
refuse() { echo "refused by the test node" >&2; exit 1; }
cmd=$SSH_ORIGINAL_COMMAND
case "$cmd" in
"exec 3<&0; echo "*" | base64 -d | setsid -w bash -s "*) ;;
*) refuse ;;
esac
b64=\${cmd#exec 3<&0; echo }
b64=\${b64%% | base64 -d | *}
tag=\${cmd##* | base64 -d | setsid -w bash -s }
case "$tag" in
""|*[!A-Za-z0-9_-]*) refuse ;;
esac
script=$(printf '%s' "$b64" | base64 -d) || refuse
case "$script" in
*${MARK}*) exec 3<&0; printf '%s\\n' "$script" | setsid -w bash -s "$tag"; exit $? ;;
esac
refuse
`,
  );
  chmodSync(gate, 0o755);
  const pub = readFileSync(path.join(dir, "panel_key.pub"), "utf8").trim();
  const restricted = (line) => `command="${gate}",no-port-forwarding,no-agent-forwarding,no-X11-forwarding,no-pty ${line}\n`;
  writeFileSync(path.join(dir, "authorized_keys"), restricted(pub));
  writeFileSync(
    path.join(dir, "sshd_config"),
    [
      `ListenAddress 127.0.0.1:${SSH_PORT}`,
      `HostKey ${path.join(dir, "host_key")}`,
      `AuthorizedKeysFile ${path.join(dir, "authorized_keys")}`,
      "PermitRootLogin prohibit-password",
      "PasswordAuthentication no",
      "KbdInteractiveAuthentication no",
      "UsePAM no",
      "StrictModes no",
      "PidFile none",
      "",
    ].join("\n"),
  );
  mountTmpfs("/run/sshd");
  // Root's shell on the node would read the machine's own dot files before
  // the gate (bash does for commands sshd runs), and those may wait on
  // anything: the node's root gets an empty home of its own.
  const home = path.join(dir, "home");
  mkdirSync(home);
  const proc = spawn(
    "unshare",
    ["--mount", "--propagation", "private", "sh", "-c", 'mount --bind "$1" /root && exec /usr/sbin/sshd -D -e -f "$2"', "sh", home, path.join(dir, "sshd_config")],
    { stdio: "ignore" },
  );
  return {
    proc,
    privateKey: readFileSync(path.join(dir, "panel_key"), "utf8"),
    // A further key the node lets in, held to the same gate: a node the
    // panel registers gets its set-up commands refused, never run on the
    // machine.
    authorize: (line) => writeFileSync(path.join(dir, "authorized_keys"), restricted(line.trim()), { flag: "a" }),
  };
}

// Waits (at most five minutes) until the flow that follows it releases it,
// so its output starts while the log window is open, whenever that is on a
// slow machine. Then two stages, a percentage on each line, one warning on
// standard error and the success line at the end: about 15 s.
function taskScript(release) {
  return `# ${MARK}
for i in $(seq 1 1500); do [ -e ${release} ] && break; sleep 0.2; done
printf '\\n\\033[94mTavrinx\\033[0m> %s\\n' 'Preparing'
for i in $(seq 1 14); do echo "step $i of 28 $((i * 100 / 28))% "; sleep 0.5; done
printf 'a warning for the log\\n' >&2
printf '\\n\\033[94mTavrinx\\033[0m> %s\\n' 'Finishing'
for i in $(seq 15 28); do echo "step $i of 28 $((i * 100 / 28))% "; sleep 0.5; done
echo "Web e2e task Complete"
`;
}

// The node's log forwarding: a real rsyslogd that sends warnings and worse
// to the panel's receiver over TCP in the form node set-ups configure, the
// node's token in its own element. Lines reach it through its own socket.
async function startSyslogForwarder(tmp, token) {
  const dir = path.join(tmp, "rsyslog");
  mkdirSync(dir, { recursive: true });
  const socket = path.join(dir, "log.sock");
  writeFileSync(
    path.join(dir, "rsyslog.conf"),
    `global(workDirectory="${dir}")
module(load="imuxsock" SysSock.Use="off")
input(type="imuxsock" Socket="${socket}")
template(name="NodeFormat" type="string"
    string="<%PRI%>1 %TIMESTAMP:::date-rfc3339% %HOSTNAME% %APP-NAME% %PROCID% - [tavrinx secret=\\"${token}\\"] %msg%\\n")
if $syslogseverity <= 4 then {
    action(type="omfwd" Target="127.0.0.1" Port="1514" Protocol="tcp" template="NodeFormat"
           action.resumeRetryCount="-1")
}
`,
  );
  const logFile = path.join(tmp, "rsyslogd.log");
  const proc = spawn("/usr/sbin/rsyslogd", ["-n", "-f", path.join(dir, "rsyslog.conf"), "-i", path.join(dir, "rsyslogd.pid")], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  proc.stdout.on("data", (d) => writeFileSync(logFile, d, { flag: "a" }));
  proc.stderr.on("data", (d) => writeFileSync(logFile, d, { flag: "a" }));
  const until = Date.now() + 60_000;
  while (!existsSync(socket)) {
    if (proc.exitCode !== null || Date.now() > until) throw new Error(`rsyslogd did not open ${socket}: ${existsSync(logFile) ? readFileSync(logFile, "utf8") : ""}`);
    await new Promise((r) => setTimeout(r, 100));
  }
  return {
    proc,
    log: (tag, text) => run("logger", ["-u", socket, "-p", "daemon.warning", "-t", tag, text]),
  };
}

// A fortnight of backups, a few a day on the test node, so the backup graphs
// have lines to draw.
function addBackupMeasurements() {
  const day = 86400;
  const today = Math.floor(Date.now() / 1000 / day) * day;
  const rows = [];
  for (let d = 13; d >= 0; d--)
    for (let k = 0; k < 3; k++) {
      const mib = 1024 * 1024;
      const read = (60 + ((d * 37 + k * 11) % 90)) * mib;
      const upload = (20 + ((d * 17 + k * 7) % 40)) * mib;
      const iops = 700 + ((d * 53 + k * 29) % 900);
      rows.push(`(${today - d * day + 3600 * (2 + k)}, ${quote(NODE)}, 'admin', 'full', ${read}, ${upload}, ${iops})`);
    }
  sql(`INSERT INTO backup_metrics ("time", server, owner, backup_type, disk_read_bps, s3_upload_bps, disk_read_iops) VALUES ${rows.join(", ")};`);
}

// The fixture program is built beside the panel (tests/harness/testnode).
function findTestNode(bin) {
  const candidates = [
    process.env.MOXEL_TEST_NODE,
    process.env.MOXEL_BINARY_DIR && path.join(process.env.MOXEL_BINARY_DIR, "tests", "harness", "testnode", "moxel-test-node"),
    path.join(path.dirname(path.dirname(bin)), "tests", "harness", "testnode", "moxel-test-node"),
  ].filter(Boolean);
  const found = candidates.find((c) => existsSync(c));
  if (!found) throw new Error(`no moxel-test-node (looked at ${candidates.join(", ")}); build it, or set MOXEL_TEST_NODE`);
  return found;
}

// Starts the VM node and answers what it printed once ready: its address,
// key and disk folder. It lives until its standard input closes. Making the
// node, its certificates and its relay takes well over a minute on a loaded
// machine.
async function startVMNode(bin, tmp, disk, ms = 300_000) {
  const logFile = path.join(tmp, "moxel-test-node.log");
  writeFileSync(logFile, "");
  // The node's container-manager proxy presents a pair made for the node's
  // name in the panel, its keys sealed with the panel's own key.
  const args = ["--disk", disk, "--containers", "--panel", VM_NODE, "/etc/tavrinx/config.ini"];
  const proc = spawn(findTestNode(bin), args, { stdio: ["pipe", "pipe", "pipe"] });
  proc.stderr.on("data", (d) => writeFileSync(logFile, d, { flag: "a" }));
  let out = "";
  const info = await new Promise((resolve, reject) => {
    const t = setTimeout(() => reject(new Error(`moxel-test-node was not ready within ${ms / 1000} s: ${readFileSync(logFile, "utf8")}`)), ms);
    proc.stdout.on("data", (d) => {
      out += d;
      const nl = out.indexOf("\n");
      if (nl < 0) return;
      clearTimeout(t);
      try {
        resolve(JSON.parse(out.slice(0, nl)));
      } catch (e) {
        reject(e);
      }
    });
    proc.once("exit", (code) => {
      clearTimeout(t);
      reject(new Error(`moxel-test-node ended with status ${code}: ${readFileSync(logFile, "utf8")}`));
    });
  });
  return {
    ...info,
    logFile,
    async stop(limit = 60_000) {
      if (proc.exitCode !== null) return;
      const done = new Promise((r) => proc.once("exit", r));
      proc.stdin.end();
      const t = setTimeout(() => proc.kill("SIGKILL"), limit);
      await done;
      clearTimeout(t);
    },
  };
}

// The VM node as the panel's row, with its container-manager certificate
// pair as the panel's set-up stores it, and the container that exists on
// it as a finished creation leaves its row.
function addVMNode(vmNode, key) {
  const incus = vmNode.containers.incus;
  sql(
    `INSERT INTO nodes (hostname, ip_address_public, ssh_port, ssh_user, ssh_privatekey, interface_public, incus_client_cert, incus_client_key, incus_server_cert, incus_server_key, incus_client_fingerprint, incus_server_fingerprint) VALUES (${quote(VM_NODE)}, ${quote(vmNode.address)}, ${vmNode.port}, ${quote(vmNode.user)}, ${quote(legacyEncrypt(vmNode.private_key, key))}, 'eth0', ${[incus.client_cert, incus.client_key, incus.server_cert, incus.server_key, incus.client_fingerprint, incus.server_fingerprint].map(quote).join(", ")});`,
  );
  const ct = vmNode.containers.existing;
  sql(
    `INSERT INTO containers (node_id, user_id, name, incus_name, status, storage_pool, image, auto_update, created_at, ip_address) VALUES ((SELECT id FROM nodes WHERE hostname = ${quote(VM_NODE)}), (SELECT id FROM users WHERE username = 'admin'), ${quote(ct.name)}, ${quote(ct.name)}, 'running', ${quote(ct.storage_pool)}, ${quote(ct.image)}, 0, CAST(strftime('%s','now') AS INTEGER), ${quote(ct.address)});`,
  );
}

// A stopped VM on the VM node: a boot-sector guest on a flat file disk,
// 64 MiB and one processor. Added when the console flows begin, so flows
// before them see only the VMs they made themselves.
function addVM(vmNode) {
  sql(
    `INSERT INTO vm (username, node, owner, status, plan_memory, plan_cpu_num, driver_disk, driver_net, ip_addresses, hostname, template) VALUES (${quote(VM)}, ${quote(VM_NODE)}, 'admin', 'stopped', '64', '1', 'scsi', 'virtio', '192.0.2.10', 'vmweb1.example.test', 'debian-12');`,
  );
  sql(`INSERT INTO vm_disks (owner, dir, file) VALUES (${quote(VM)}, ${quote("flatfile:" + vmNode.disk_dir)}, ${quote(VM + "_os")});`);
}

// A folder made for a mount stays, empty, after the run: removing it would
// also take away the mounts that tests running beside this one have laid
// over the same path in their own namespaces.
function mountTmpfs(d) {
  if (!existsSync(d)) mkdirSync(d, { recursive: true });
  run("mount", ["-t", "tmpfs", "-o", "mode=0755", "tmpfs", d]);
}

export async function startPanel({ bin, repo, tmp }) {
  run("ip", ["link", "set", "lo", "up"]);
  for (const d of FOLDERS) mountTmpfs(d);
  mkdirSync("/usr/lib/tavrinx/files", { recursive: true });
  copyFileSync(findSchema(repo), "/usr/lib/tavrinx/files/db_postgres.sql");
  writeFileSync("/etc/tavrinx/config.ini", `db_path = ${DB}\ndomain = 127.0.0.1\n`);

  // First start: installation, and the administrator's password.
  let m = startMoxel(bin, tmp, 1);
  const first = m;
  await waitHealthy(m.proc, m.logFile);
  const banner = /### Admin Password: (\S+)/.exec(readFileSync(m.logFile, "utf8"));
  if (!banner) {
    await stopProc(m.proc);
    throw new Error("the first start printed no administrator password");
  }
  const password = banner[1];
  addBackupMeasurements();

  // Task routes and streams answer 501 until their subsystem is built in;
  // without them the task flows are skipped, and so is the test node.
  const served = async (p) => (await fetch(BASE + p)).status !== 501;
  const tasksServed = (await served("/api/v1/tasks")) && (await served("/events/tasks"));
  const enableTwoFactor = async (secret) => {
    sql(`UPDATE users SET two_factor = ${quote(JSON.stringify({ ga: "1", ga_secret: secret }))} WHERE username = 'admin';`);
  };
  const unmount = () => {
    for (const d of [...FOLDERS, "/run/sshd"]) spawnSync("umount", ["-l", d]);
  };
  if (!tasksServed) {
    return {
      baseURL: APP,
      tasksServed,
      sql,
      admin: { username: "admin", password },
      enableTwoFactor,
      logFiles: () => [m.logFile],
      async stop() {
        await stopProc(m.proc);
        unmount();
      },
    };
  }
  await stopProc(m.proc);
  const key = /^encryption_key\s*=\s*(.*)$/m.exec(readFileSync("/etc/tavrinx/config.ini", "utf8"))?.[1]?.trim();
  if (!key) throw new Error("the first start wrote no encryption_key");

  const node = startNode(tmp);
  let vmNode;
  try {
    vmNode = await startVMNode(bin, tmp, VM + "_os");
  } catch (e) {
    await stopProc(node.proc);
    throw e;
  }
  addVMNode(vmNode, key);
  // The node's syslog token, as its set-up would have made it: the panel
  // keeps only its SHA-256.
  const token = Buffer.from(`node:${NODE}:${randomBytes(12).toString("hex")}:${Math.floor(Date.now() / 1000)}`).toString("base64");
  sql(
    `INSERT INTO nodes (hostname, ip_address_public, ssh_port, ssh_user, ssh_privatekey, secret) VALUES (${quote(NODE)}, '127.0.0.1', ${SSH_PORT}, 'root', ${quote(legacyEncrypt(node.privateKey, key))}, ${quote(createHash("sha256").update(token).digest("hex"))});`,
  );
  const now = Math.floor(Date.now() / 1000);
  const release = path.join(tmp, "node", "release-task");
  const taskId = Number(
    sql(
      `INSERT INTO tasks (description, task_type, node, owner, admin, status, started, finished, percent, nonblocking, cmd, blocker, block_pct, vars) VALUES ('Web e2e task', 'server', ${quote(NODE)}, ${quote(NODE)}, 'admin', 'In Progress', ${now}, 0, 0, 0, ${quote(taskScript(release))}, '', 0, '') RETURNING id;`,
    ).trim(),
  );

  // Second start: the engine picks the unfinished task up and runs it.
  m = startMoxel(bin, tmp, 2);
  await waitHealthy(m.proc, m.logFile, { gateway: true, ms: 240_000 });

  const syslog = await startSyslogForwarder(tmp, token);

  return {
    baseURL: APP,
    tasksServed,
    // Rows the flows add as the panel's own code would have written them.
    sql,
    admin: { username: "admin", password },
    liveTaskId: taskId,
    // Logs one line on the node; its rsyslogd forwards it to the panel.
    syslog: { node: NODE, log: syslog.log },
    releaseTask: () => writeFileSync(release, ""),
    // The node behind a registration: its address and port, and how it
    // comes to accept the key the panel made for it.
    node: { address: "127.0.0.1", port: SSH_PORT, authorize: node.authorize },
    // A VM that really runs once started, made by add() (once): its node's
    // name, which the browser resolves to the node through hostResolverRules.
    vm: {
      name: VM,
      node: VM_NODE,
      // Where the VM node's stand-ins record their calls (calls.jsonl).
      stateDir: vmNode.state_dir,
      add: (() => {
        let added = false;
        return () => {
          if (!added) addVM(vmNode);
          added = true;
        };
      })(),
    },
    // The same node hosts containers (its incus stand-in keeps them); the
    // image comes from a registry beside it, which the flows add.
    containers: {
      node: VM_NODE,
      registry: { name: vmNode.containers.registry_name, url: vmNode.containers.registry_url, insecure: vmNode.containers.insecure },
      image: vmNode.containers.image,
      volumePath: vmNode.containers.volume_path,
      // Running on the node from the start, its console reachable.
      existing: vmNode.containers.existing.name,
    },
    hostResolverRules: `MAP ${VM_NODE} ${vmNode.address}`,
    // A secret in the reversible form the panel stores and reads back (a
    // VM's recoverable password).
    seal: (text) => legacyEncrypt(text, key),
    // Two stages of 100 each: the lines of the second count on top of 100.
    overflowStage: "Finishing",
    enableTwoFactor,
    logFiles: () => [first.logFile, m.logFile, vmNode.logFile],
    async stop() {
      await stopProc(m.proc);
      await stopProc(syslog.proc);
      await stopProc(node.proc);
      await vmNode.stop();
      unmount();
    },
  };
}
