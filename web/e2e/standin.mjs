// A stand-in of the panel's routes for looking at the application before the
// real server exists: the sign-in routes with the captcha throttle and the
// second factor, the task routes and the general and task event streams, as
// the API defines them, over the built dist/. It is never used in place of
// the real server by the end-to-end test; `npm run e2e -- --standin` uses it
// to produce screenshots only.

import { createHmac, randomBytes } from "node:crypto";
import { readFileSync, existsSync } from "node:fs";
import http from "node:http";
import path from "node:path";
import { deflateSync } from "node:zlib";
import { containerStandin } from "./standin-containers.mjs";

const ESC = "\u001b";

function crc32(buf) {
  let c, crc = 0xffffffff;
  for (let n = 0; n < buf.length; n++) {
    c = (crc ^ buf[n]) & 0xff;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    crc = (crc >>> 8) ^ c;
  }
  return (crc ^ 0xffffffff) >>> 0;
}

function png(w, h, pixel) {
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const td = Buffer.concat([Buffer.from(type), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(td));
    return Buffer.concat([len, td, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 0; // greyscale
  const raw = Buffer.alloc((w + 1) * h);
  for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) raw[y * (w + 1) + 1 + x] = pixel(x, y);
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk("IHDR", ihdr), chunk("IDAT", deflateSync(raw)), chunk("IEND", Buffer.alloc(0))]);
}

function wav() {
  const samples = 8000;
  const b = Buffer.alloc(44 + samples);
  b.write("RIFF", 0);
  b.writeUInt32LE(36 + samples, 4);
  b.write("WAVEfmt ", 8);
  b.writeUInt32LE(16, 16);
  b.writeUInt16LE(1, 20);
  b.writeUInt16LE(1, 22);
  b.writeUInt32LE(8000, 24);
  b.writeUInt32LE(8000, 28);
  b.writeUInt16LE(1, 32);
  b.writeUInt16LE(8, 34);
  b.write("data", 36);
  b.writeUInt32LE(samples, 40);
  b.fill(128, 44);
  return b;
}

function base32(s) {
  const a = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  let bits = "";
  for (const ch of s.toUpperCase()) bits += a.indexOf(ch).toString(2).padStart(5, "0");
  const out = [];
  for (let i = 0; i + 8 <= bits.length; i += 8) out.push(parseInt(bits.slice(i, i + 8), 2));
  return Buffer.from(out);
}

function totpOk(secret, code) {
  const t = Math.floor(Date.now() / 1000 / 30);
  for (const c of [t - 1, t, t + 1]) {
    const msg = Buffer.alloc(8);
    msg.writeBigUInt64BE(BigInt(c));
    const h = createHmac("sha1", base32(secret)).update(msg).digest();
    const o = h[h.length - 1] & 15;
    const v = (h.readUInt32BE(o) & 0x7fffffff) % 1000000;
    if (String(v).padStart(6, "0") === code) return true;
  }
  return false;
}

export function startStandin({ dist, password }) {
  const sessions = new Map(); // id -> {user, pending, twoFactor}
  const fails = new Map(); // address -> count
  const captchas = new Set();
  const state = { twoFactorSecret: null };
  const streams = new Set(); // {res, filter}
  const now = () => Math.floor(Date.now() / 1000);
  const user = { username: "admin", email: "", level: "admin", permissions: [], is_admin: true, can_create_resources: true, id: 1 };

  const tasks = [
    { id: 38, description: "Install debian-12", percent: 100, status: "Complete", started: now() - 5400, finished: now() - 5100, nonblocking: false, admin: "admin", owner: "web1", task_type: "vm", node: "node-a", vm: "" },
    { id: 39, description: "Template Download debian-12", percent: 100, status: "Complete", started: now() - 3600, finished: now() - 3420, nonblocking: false, admin: "", owner: "node-a", task_type: "server", node: "node-a", vm: "" },
    { id: 40, description: "Starting VM", percent: 40, status: "Failed", started: now() - 900, finished: now() - 880, nonblocking: false, admin: "admin", owner: "web2", task_type: "vm", node: "node-b", vm: "" },
  ];
  const logs = new Map([
    [38, `${ESC}[94mTavrinx${ESC}[0m> Creating disk\nallocated 20 GiB\n${ESC}[94mTavrinx${ESC}[0m> Complete\n`],
    [39, "downloading debian-12.qcow2\n 100% \nTemplate Download Complete\n"],
    [40, `${ESC}[94mTavrinx${ESC}[0m> Starting QEMU\n${ESC}[31mqemu: could not open disk image: No such file${ESC}[0m\nTask Aborted: start failed\n`],
  ]);
  const live = { id: 41, desc: "Install ubuntu-24.04", type: "vm", server: "node-a", owner: "web3", admin: "admin", status: "In Progress", started: now(), finished: 0, percent: 0, stage: "" };
  tasks.push({ id: 41, description: live.desc, percent: 0, status: "In Progress", started: live.started, finished: 0, nonblocking: false, admin: "admin", owner: "web3", task_type: "vm", node: "node-a", vm: "" });
  const backlog = [];
  const watchers = new Set(); // filter strings
  const STEPS = 120;
  const stages = ["Creating disk vda", "Writing image", "Configuring network", "Installing packages", "Writing configuration", "Resizing filesystem", "Starting services", "Cleaning up", "Checking boot", "Removing media", "Updating records", "Finishing", "Complete"];

  const send = (msg) => {
    const frame = `data: ${JSON.stringify(msg)}\n\n`;
    for (const s of streams) if (msg.Filter === "" || msg.Filter === s.filter) s.res.write(frame);
  };
  const row = () => tasks.find((t) => t.id === 41);
  let step = 0;
  const addLine = (line) => {
    backlog.push(line);
    logs.set(41, backlog.join(""));
    for (const f of watchers) send({ event: "task_output", data: { task_id: 41, line }, Filter: f });
  };
  const timer = setInterval(() => {
    if (live.status !== "In Progress") return;
    step++;
    if (step % 10 === 1) {
      const st = stages[Math.floor(step / 10)];
      addLine("\n");
      addLine(`${ESC}[94mTavrinx${ESC}[0m> ${st}\n`);
      live.stage = st;
    } else if (step % 7 === 0) addLine(`${ESC}[31mwarning: slow disk (${step})${ESC}[0m\n`);
    else addLine(`progress ${step * 100 / STEPS | 0}% of the install, block ${step}\n`);
    live.percent = Math.min(99, Math.floor((step * 100) / STEPS));
    if (step >= STEPS) {
      addLine("Install Complete\n");
      live.status = "Complete";
      live.percent = 100;
      live.finished = now();
      Object.assign(row(), { status: "Complete", percent: 100, finished: live.finished });
    }
    send({ event: "task_update", data: { ...live }, Filter: "tasks" });
  }, 700);

  // VMs, their settings, ISO images and backups.
  const vm = (username, owner, status, ip, node) => ({
    id: vmsSeq++, vm_type: "qemu", status, username, owner, login_status: "", email: "", created_at: now() - 86400 * vmsSeq, hostname: `${username}.example.test`,
    template: "debian-12", plan: "small", ip_addresses: ip, node, plan_disk_quota: "20", plan_memory: "2048", plan_cpu_num: "2", plan_bandwidth: "1000",
    plan_port_speed: "1000", mac_address: "52:54:00:12:34:56", iso: "", vnc_display: vmsSeq, boot: "c", suspended_reason: "", status_arp: 1, bios: "",
    gateway: "198.51.100.1", description: "", boot_mode: "auto", kernel_path: "", initrd_path: "", cmdline: "", bw_throttle_speed_mbps: null,
  });
  let vmsSeq = 1;
  const vms = [
    vm("web1", "admin", "running", "198.51.100.21,198.51.100.22", "e2e-node"),
    vm("web2", "vera", "stopped", "198.51.100.23", "e2e-node"),
    vm("uma", "vera", "running", "198.51.100.24", "node-b"),
  ];
  const extras = new Map(); // name -> {notes, tags, ports}
  const extra = (name) => {
    if (!extras.has(name)) extras.set(name, { notes: "", tags: [], ports: [{ proto: "tcp", port: 2222, dst: "22" }] });
    return extras.get(name);
  };
  const backups = [
    { id: 1, owner: "web1", created: now() - 86400, filename: "web1-e2e.snap", comment: "", server: "e2e-node", type: "snapshot", deletable: 1, delete_after_time: 0, compressed: 0, size: 3221225472 },
    { id: 2, owner: "uma", created: now() - 7200, filename: "uma-20261215.tar.zst", comment: "", server: "node-b", type: "archive", deletable: 1, delete_after_time: 0, compressed: 1, size: 8589934592 },
  ];
  const isos = [
    { id: 1, filename: "rescue-e2e.iso", node: "e2e-node", size: 661651456, owner: "admin", uploaded: now() - 86400 * 3, source_url: "", task_id: 0, task_status: "", task_percent: 0 },
    { id: 2, filename: "debian-12-netinst.iso", node: "node-b", size: 661651456, owner: "admin", uploaded: 0, source_url: "https://example.test/rescue.iso", task_id: 40, task_status: "In Progress", task_percent: 62 },
  ];
  const vmTask = (description, owner) => {
    const t = { id: tasks.length + 100, description, percent: 0, status: "Pending", started: now(), finished: 0, nonblocking: false, admin: "admin", owner, task_type: "vm", node: "node-a", vm: owner };
    tasks.push(t);
    return t;
  };
  const graph = (type, time) => {
    const span = { "1h": 3600, "3h": 10800, "6h": 21600, "12h": 43200, "24h": 86400, "48h": 172800, "7d": 604800, "14d": 1209600, "30d": 2592000 }[time] ?? 86400;
    const points = [];
    for (let t = now() - span; t <= now(); t += Math.max(300, span / 120)) points.push({ t: new Date(t * 1000).toISOString(), v: 10 + 8 * Math.sin(t / 5000) + (type === "ram" ? 800 : 0) });
    return { type, time_range: time, series: [{ label: type.toUpperCase(), points }] };
  };
  const vmRoutes = (method, p, url, body) => {
    const form = new URLSearchParams(body);
    if (p === "/api/v1/vms" && method === "GET") {
      const st = url.searchParams.get("status");
      const q = (url.searchParams.get("search") ?? "").toLowerCase();
      const rows = vms.filter((v) => (!st || (st === "other" ? !["running", "stopped"].includes(v.status) : v.status === st)) && (!q || v.username.includes(q) || v.hostname.includes(q) || v.ip_addresses.includes(q)));
      const listed = rows.map((v) => ({ ...v, ipaddresses: v.ip_addresses, type: v.vm_type, created: v.created_at, online: v.status === "running", task_in_progress: false, last_action: "", last_action_at: 0 }));
      return [200, { rows: listed.length ? listed : null, total: listed.length }];
    }
    if (p === "/api/v1/vms" && method === "POST") {
      const name = form.get("username") ?? "";
      if (!/^[a-z][a-z0-9_]{0,10}$/.test(name)) return [400, { code: "vm_create_failed", message: "Username must start with a letter" }];
      if (vms.some((v) => v.username === name)) return [400, { code: "vm_create_failed", message: `Username ${name} already exists` }];
      vms.push({ ...vm(name, "admin", "installing", "198.51.100.30", form.get("node") === "(Automatic)" ? "node-b" : form.get("node") ?? "node-b") });
      return [200, { status: "ok", task: vmTask("Creating VM", name) }];
    }
    if (p === "/api/v1/vms/batch-action") {
      const r = JSON.parse(body || "{}");
      return [200, { results: (r.usernames ?? []).map((n) => ({ username: n, status: "ok", task_id: vmTask(`${r.action} VM`, n).id })) }];
    }
    if (p === "/api/v1/plans") return [200, [{ name: "small", type: "", description: "", cpu_cores: "2", cpu_clock: "", memory: "2048", disk_quota: "20", disk_iops: "", disk_speed: "", bandwidth: "1000", port_speed: "", bw_throttle_enabled: false, bw_throttle_speed_mbps: null, bw_limit_mbps: null, bw_limit_bytes: null }]];
    if (p === "/api/v1/server-pools") return [200, [{ name: "default", owner: "admin" }]];
    if (p === "/api/v1/templates") return [200, [{ name: "debian-12", arch: "amd64", icon: "", icon_type: "", restricted_to_users: "", settings: {}, status: "complete", server_count: 2 }]];
    if (p === "/api/v1/nodes") return [200, { rows: ["e2e-node", "node-b"].map((h, i) => ({ id: i + 1, hostname: h })), total: 2 }];
    if (p === "/api/v1/isos") return [200, { isos, servers: [{ hostname: "e2e-node" }, { hostname: "node-b" }], quotas: [], total_quota: 10737418240, total_used: 1395654656 }];
    if (p.startsWith("/api/v1/isos/")) return [200, { status: "ok", message: "Done" }];
    if (p === "/api/v1/backups") {
      const owner = url.searchParams.get("owner") ?? "";
      const rows = backups.filter((b) => b.owner.includes(owner));
      return [200, { rows, total: rows.length }];
    }
    const m = /^\/api\/v1\/vms\/([^/]+)(?:\/([^/]+))?$/.exec(p);
    if (!m) return null;
    const v = vms.find((x) => x.username === decodeURIComponent(m[1]));
    if (!v) return [404, { code: "vm_not_found", message: "VM not found" }];
    const e = extra(v.username);
    const sub = m[2];
    if (!sub)
      return [
        200,
        {
          vm: v,
          tasks: tasks.filter((t) => t.owner === v.username),
          disks: [{ id: v.id * 10, path: `/dev/vg0/${v.username}`, capacity: "", size: 20480, dir: "/dev/vg0", file: v.username, type: "lvm" }],
          ports: e.ports,
          ipv6: [{ vm: v.username, cidr: "64", gateway: "2001:db8::1", address: "2001:db8:0:12::" }],
          stats: { cpu_usage: 12, ram_usage: 38, ram_buffer: 6, disk_usage: 0, net_rx: 120000, net_tx: 40000, pps_rx: 0, pps_tx: 0, disk_rx: 0, disk_w: 0, iops_r: 0, iops_w: 0 },
          history: { cpu_history: [], ram_history: [], iops_history: [], bw_history: [] },
          bandwidth: { used: 48318382080, last_month: 0, limit: "1000 GB", monthly_history: [] },
          backups: { count: 1, capacity_gb: 100, capabilities: { snapshot: true, archive: true, s3: false } },
          node: { cpu_ghz: 3.1, cpu_model: "Xeon E-2288G", diskpaths: ["/dev/vg0"] },
          pci_devices: [],
          password_recoverable: false,
        },
      ];
    if (sub === "notes") {
      if (method === "PUT") e.notes = form.get("body") ?? "";
      return [200, { body: e.notes, updated_at: 0 }];
    }
    if (sub === "tags") {
      if (method === "PUT") e.tags = [...new Set(form.getAll("tags[]"))].sort();
      return [200, { tags: e.tags }];
    }
    if (sub === "backups") {
      const rows = backups.filter((b) => b.owner === v.username);
      return [200, { total: rows.length, rows }];
    }
    if (sub === "graph") return [200, graph(url.searchParams.get("type") ?? "cpu", url.searchParams.get("time") ?? "24h")];
    if (sub === "ipv4-available") return [200, { ips: [{ ip: "198.51.100.40", pool: "main" }, { ip: "198.51.100.41", pool: "main" }] }];
    if (sub === "ipv6-available") return [200, { blocks: [{ id: 1, desc: "2001:db8::/48 (main)" }] }];
    if (method !== "POST") return [405, { code: "method_not_allowed", message: "Method not allowed" }];
    if (["start", "stop", "reboot", "delete", "password-reset", "disk-resize", "disk-delete", "disk-add", "backup-create", "backup-restore", "backup-delete"].includes(sub))
      return [200, { task: vmTask(`${sub} ${v.username}`, v.username) }];
    if (sub === "port-add") e.ports.push({ proto: form.get("protocol"), port: Number(form.get("port")), dst: form.get("dst") });
    if (sub === "port-del") e.ports = e.ports.filter((x) => !form.getAll("ports[]").includes(`${x.proto}:${x.port}`));
    if (sub === "hostname") v.hostname = form.get("hostname") ?? "";
    if (sub === "iso-mount") v.iso = form.get("iso") ?? "";
    if (sub === "iso-unmount") v.iso = "";
    if (sub === "boot-order") v.boot = form.get("order") ?? "c";
    return [200, { status: "ok" }];
  };

  const json = (res, status, body, extra = {}) => {
    res.writeHead(status, { "Content-Type": "application/json", ...extra });
    res.end(JSON.stringify(body) + "\n");
  };
  const fail = (res, status, code, message, details) => json(res, status, { error: { code, message, ...(details ? { details } : {}) } });
  const containerRoutes = containerStandin({ tasks, logs, now });

  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, "http://x");
    const p = url.pathname;
    const cookie = /tavrinx_auth=([0-9a-f]{32})/.exec(req.headers.cookie ?? "")?.[1];
    let sess = cookie ? sessions.get(cookie) : undefined;
    const addr = String(req.headers["x-forwarded-for"] ?? "127.0.0.1").split(",")[0].trim();
    const body = await new Promise((r) => {
      let b = "";
      req.on("data", (c) => (b += c));
      req.on("end", () => r(b));
    });
    const bind = (patch) => {
      let id = cookie && sessions.has(cookie) ? cookie : null;
      const extra = {};
      if (!id) {
        id = randomBytes(16).toString("hex");
        sessions.set(id, {});
        extra["Set-Cookie"] = `tavrinx_auth=${id}; Path=/; HttpOnly; SameSite=Strict`;
      }
      Object.assign(sessions.get(id), patch);
      return extra;
    };
    const authed = sess?.user ? user : null;

    if (p === "/captcha") {
      const id = randomBytes(6).toString("hex");
      captchas.add(id);
      return json(res, 200, { captcha_id: id });
    }
    if (p.startsWith("/captcha/")) {
      if (p.endsWith(".png")) {
        res.writeHead(200, { "Content-Type": "image/png" });
        return res.end(png(240, 80, (x, y) => (((x >> 3) + (y >> 3)) % 3 === 0 ? 60 : 235 - ((x * y) % 40))));
      }
      res.writeHead(200, { "Content-Type": "audio/wav" });
      return res.end(wav());
    }
    if (p === "/api/v1/auth/session") return json(res, 200, { data: authed ? { authenticated: true, user } : { authenticated: false } });
    if (p === "/api/v1/version") return json(res, 200, { data: { version: "0.1.0-standin", git_commit: "dev", build_time: "dev", build_tag: "", build_hash: "x", channel: "stable" } });
    if (p === "/api/v1/auth/login") {
      const r = JSON.parse(body || "{}");
      if (!r.username || !r.password) return fail(res, 422, "validation_failed", "Username and password are required");
      if ((fails.get(addr) ?? 0) >= 2) {
        if (!r.captcha_id || !r.captcha_solution) return fail(res, 422, "captcha_required", "Captcha is required", { captcha_required: true });
        const ok = captchas.delete(r.captcha_id) && r.captcha_solution === "424242";
        if (!ok) return fail(res, 422, "captcha_required", "Invalid captcha", { captcha_required: true });
      }
      if (r.username !== "admin" || r.password !== password) {
        fails.set(addr, (fails.get(addr) ?? 0) + 1);
        return fail(res, 401, "invalid_credentials", "Invalid username or password", { captcha_required: fails.get(addr) >= 2 });
      }
      fails.delete(addr);
      if (state.twoFactorSecret) {
        const extra = bind({ pending: "admin" });
        return json(res, 200, { data: { authenticated: false, two_factor_required: true, two_factor_method: "GoogleAuthenticator", username: "admin" } }, extra);
      }
      const extra = bind({ user: "admin" });
      return json(res, 200, { data: { authenticated: true, user: { ...user, permissions: null, id: 0 } } }, extra);
    }
    if (p === "/api/v1/auth/two-factor/verify") {
      const r = JSON.parse(body || "{}");
      if (!sess || sess.pending !== r.username) return fail(res, 401, "unauthorized", "Authentication required");
      if (!totpOk(state.twoFactorSecret, r.code)) return fail(res, 401, "invalid_two_factor_code", "Invalid verification code");
      bind({ user: r.username, pending: "" });
      return json(res, 200, { data: { authenticated: true, user: { ...user, permissions: null, id: 0 } } });
    }
    if (p === "/api/v1/auth/logout") {
      if (cookie) sessions.delete(cookie);
      res.writeHead(204);
      return res.end();
    }
    if (p.startsWith("/api/v1/")) {
      if (!authed) return fail(res, 401, "unauthorized", "Authentication required");
      if (p === "/api/v1/tasks" || p === "/api/v1/tasks/") {
        const limit = Math.min(500, Math.max(1, Number(url.searchParams.get("limit")) || 50));
        const offset = Math.max(0, Number(url.searchParams.get("offset")) || 0);
        const sorted = [...tasks].sort((a, b) => b.id - a.id);
        return json(res, 200, { data: { rows: sorted.slice(offset, offset + limit), total: sorted.length } });
      }
      const m = /^\/api\/v1\/tasks\/(\d+)\/log$/.exec(p);
      if (m) {
        const t = tasks.find((x) => x.id === Number(m[1]));
        if (!t) return fail(res, 404, "task_not_found", "Task not found");
        return json(res, 200, { data: { id: t.id, content: logs.get(t.id) ?? "", exists: logs.has(t.id), task: t } });
      }
      const vmAnswer = vmRoutes(req.method, p, url, body);
      if (vmAnswer) return json(res, vmAnswer[0], vmAnswer[0] >= 400 ? { error: vmAnswer[1] } : { data: vmAnswer[1] });
      if (containerRoutes(req, res, url, body, json, fail)) return;
      return fail(res, 404, "not_found", "API route not found");
    }
    if (p === "/events/vm") {
      // A VM's figures every few seconds, as the panel's statistics stream sends them.
      const name = url.searchParams.get("vm") ?? "";
      if (!authed || !vms.some((v) => v.username === name)) {
        res.writeHead(authed ? 404 : 401, { "Content-Type": "text/plain; charset=utf-8" });
        return res.end(authed ? "VM not found\n" : "Unauthorized\n");
      }
      res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache", Connection: "keep-alive" });
      res.write(`event: connected\ndata: ${JSON.stringify({ vm: name })}\n\n`);
      let n = 0;
      const tick = setInterval(() => {
        n++;
        const stat = { a: "stat", vm: name, ts: now(), cpu: 20 + ((n * 7) % 30), ram: 41 + (n % 5), ramBuffer: 8, bwRX: 180000 + n * 900, bwTX: 42000, ppsRX: 300, ppsTX: 120, diskR: 1200000, diskW: 350000, iopsR: 40, iopsW: 12 };
        res.write(`data: ${JSON.stringify({ event: "vm_stats", data: stat, Filter: name })}\n\n`);
      }, 2000);
      req.on("close", () => clearInterval(tick));
      return;
    }
    if (p === "/events" || p === "/events/tasks") {
      if (!authed) {
        res.writeHead(401, { "Content-Type": "text/plain; charset=utf-8" });
        return res.end("Unauthorized\n");
      }
      res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache", Connection: "keep-alive" });
      const watch = url.searchParams.get("watch");
      const filter = p === "/events" ? (url.searchParams.get("filter") ?? "") : watch ? `task_${watch}_${cookie}` : "tasks";
      const s = { res, filter };
      streams.add(s);
      res.write(`event: connected\ndata: ${JSON.stringify(p === "/events" ? { status: "connected", build_hash: "x", version: "dev" } : { type: "tasks" })}\n\n`);
      if (watch === "41" && live.status === "In Progress") {
        watchers.add(filter);
        for (const line of backlog) res.write(`data: ${JSON.stringify({ event: "task_output", data: { task_id: 41, line }, Filter: filter })}\n\n`);
      }
      const ping = setInterval(() => res.write(": ping\n\n"), 30000);
      req.on("close", () => {
        clearInterval(ping);
        streams.delete(s);
      });
      return;
    }
    // The application: assets by name, every other path gets index.html.
    let file = p.startsWith("/assets/") ? path.join(dist, path.normalize(p)) : path.join(dist, "index.html");
    if (!file.startsWith(dist) || !existsSync(file)) {
      res.writeHead(404, { "Content-Type": "text/plain; charset=utf-8" });
      return res.end("404 page not found\n");
    }
    const type = file.endsWith(".js") ? "application/javascript; charset=utf-8" : file.endsWith(".css") ? "text/css; charset=utf-8" : "text/html; charset=utf-8";
    res.writeHead(200, { "Content-Type": type });
    res.end(readFileSync(file));
  });

  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      resolve({
        baseURL: `http://127.0.0.1:${port}`,
        admin: { username: "admin", password },
        liveTaskId: 41,
        releaseTask() {},
        containers: { node: "node-a", registry: { name: "local", url: "https://127.0.0.1:5000" }, image: "local:app:1", volumePath: "/var/lib/app", existing: "shop" },
        async enableTwoFactor(secret) {
          state.twoFactorSecret = secret;
        },
        async stop() {
          clearInterval(timer);
          for (const s of streams) s.res.end();
          server.closeAllConnections?.();
          await new Promise((r) => server.close(r));
        },
      });
    });
  });
}
