// The container routes of the stand-in panel: containers, their volumes,
// images and registries held in memory, each action a short task whose log
// the task routes serve.

export function containerStandin({ tasks, logs, now }) {
  let nextId = 3;
  let nextTask = 500;
  let nextRegistry = 2;
  const node = { id: 1, hostname: "node-a" };
  const containers = [
    { id: 1, node_id: 1, node_hostname: "node-a", user_id: 1, name: "shop", status: "running", ip_address: "10.143.0.11", storage_pool: "default", image: "images:debian/13", auto_update: true, created_at: now() - 86400 * 3, volumes: [{ name: "data", container_path: "/srv/data", size_bytes: 10737418240, source: "auto", created_at: now() - 86400 * 3 }] },
    { id: 2, node_id: 1, node_hostname: "node-a", user_id: 1, name: "cache", status: "stopped", ip_address: null, storage_pool: "default", image: "local:redis:7", auto_update: false, created_at: now() - 86400, volumes: [] },
  ];
  const registries = [{ id: 1, name: "hub-mirror", url: "https://mirror.example:5000", protocol: "oci", username: "pull", insecure: false, created_at: now() - 86400 * 10 }];
  const images = [
    { remote: "images", alias: "debian/13", description: "Debian 13 (amd64)", is_docker: false, full_spec: "images:debian/13" },
    { remote: "local", alias: "app:1", description: "app 1", is_docker: true, full_spec: "local:app:1" },
  ];

  const task = (description, name, line) => {
    const id = nextTask++;
    const started = now();
    tasks.push({ id, description, percent: 100, status: "Complete", started, finished: started + 2, nonblocking: false, admin: "admin", owner: name, task_type: "container", node: node.hostname, vm: "" });
    logs.set(id, `\u001b[94mTavrinx\u001b[0m> ${description}\n${line}\n${description} Complete\n`);
    return { id, status: "Complete", description };
  };
  const listed = (c) => {
    const { volumes: _, ...row } = c;
    return row;
  };
  const byId = (id) => containers.find((c) => c.id === Number(id));
  const form = (body) => Object.fromEntries(new URLSearchParams(body));
  const series = (label, base) => {
    const t = now();
    return [{ label, points: Array.from({ length: 48 }, (_, i) => ({ t: new Date((t - (47 - i) * 1800) * 1000).toISOString(), v: base + ((i * 37) % 11) })) }];
  };

  // Answers a container route; false for any other path.
  return function handle(req, res, url, body, json, fail) {
    const p = url.pathname;
    const m = req.method;
    if (p === "/api/v1/nodes" && m === "GET") return json(res, 200, { data: { rows: [{ ...node, ip_address: "192.0.2.10", enabled: true, pool: "", down_since: 0, ssh_status: 1, totalmem: "8192", cpu_num: 4, vm_count: 0, cpu_user: 2, cpu_sys: 1, cpu_steal: 0, ram_used: 20, ram_buffers: 0, lvm_data: 0, lvm_meta: 0 }], total: 1 } }), true;
    if (p === "/api/v1/containers" && m === "GET") {
      const search = url.searchParams.get("search") ?? "";
      const status = url.searchParams.get("status") ?? "";
      const rows = containers.filter((c) => (!search || c.name.includes(search) || c.storage_pool.includes(search)) && (!status || c.status === status));
      return json(res, 200, { data: rows.map((c) => ({ ...listed(c), cpu_usage: c.status === "running" ? 4.2 : 0, ram_bytes: c.status === "running" ? 183500800 : 0 })), meta: { count: rows.length } }), true;
    }
    if (p === "/api/v1/container-registries") {
      if (m === "GET") return json(res, 200, { data: registries.length ? registries : null, meta: { count: registries.length } }), true;
      const f = form(body);
      if (!f.name || !f.url) return fail(res, 400, "invalid_input", "registry name is required"), true;
      if (registries.some((r) => r.name === f.name)) return fail(res, 400, "invalid_input", `image registry named "${f.name}" already exists`), true;
      const r = { id: nextRegistry++, name: f.name, url: f.url, protocol: f.protocol ?? "", ...(f.username ? { username: f.username } : {}), insecure: f.insecure === "1", created_at: now() };
      registries.push(r);
      return json(res, 201, { data: r }), true;
    }
    let r = /^\/api\/v1\/container-registries\/(\d+)(\/references)?$/.exec(p);
    if (r) {
      const reg = registries.find((x) => x.id === Number(r[1]));
      if (!reg) return fail(res, 404, "not_found", "registry not found"), true;
      const users = containers.filter((c) => c.image.startsWith(reg.name + ":")).map((c) => c.name);
      if (r[2]) return json(res, 200, { data: { registry_id: reg.id, name: reg.name, containers: users.length ? users : null, count: users.length } }), true;
      if (users.length && url.searchParams.get("force") !== "1") return fail(res, 409, "registry_in_use", "registry is still referenced by one or more containers", { containers: users }), true;
      registries.splice(registries.indexOf(reg), 1);
      return json(res, 200, { data: { status: "deleted" } }), true;
    }
    if (!p.startsWith("/api/v1/containers/")) return false;
    const rest = p.slice("/api/v1/containers/".length);
    if (rest === "images") return json(res, 200, { data: images, meta: { count: images.length } }), true;
    if (rest === "storage-pools") return json(res, 200, { data: ["default", "fast"], meta: { count: 2 } }), true;
    if (rest === "inspect-image") {
      const f = form(body);
      if (f.image.startsWith("local:")) return json(res, 200, { data: { suggested_volumes: [{ name: "var-lib-app", path: "/var/lib/app", reason: "declared by the image" }] } }), true;
      return json(res, 200, { data: { suggested_volumes: null, reason: "not an application image" } }), true;
    }
    if (rest === "create") {
      const f = form(body);
      if (containers.some((c) => c.name === f.name)) return fail(res, 409, "duplicate_name", "a container with this name already exists"), true;
      const vols = f.volumes ? JSON.parse(f.volumes) : [];
      const c = { id: nextId++, node_id: 1, node_hostname: node.hostname, user_id: 1, name: f.name, status: "running", ip_address: "10.143.0.2" + nextId, storage_pool: f.storage_pool || "default", image: f.image, auto_update: f.auto_update === "1", created_at: now(), volumes: vols.map((v) => ({ ...v, size_bytes: v.size_bytes || 10737418240, source: "auto", created_at: now() })) };
      containers.push(c);
      return json(res, 201, { data: { container: listed(c), task_id: task("Create container", c.name, `launching ${c.image} as ${c.name}`).id } }), true;
    }
    if (rest === "batch-action") {
      const b = JSON.parse(body || "{}");
      const results = b.names.map((name) => {
        const c = containers.find((x) => x.name === name);
        if (!c) return { name, status: "failed", code: "container_not_found", message: "container not found" };
        return { name, status: "ok", post_status: act(c, b.action), task_id: task(`${b.action} container`, name, `${b.action} ${name}`).id };
      });
      return json(res, 200, { data: { results } }), true;
    }
    if (["start", "stop", "restart", "delete"].includes(rest)) {
      const c = containers.find((x) => x.name === form(body).name);
      if (!c) return fail(res, 404, "not_found", "container not found"), true;
      act(c, rest);
      return json(res, 200, { data: { task: task(`${rest} container`, c.name, `${rest} ${c.name}`), container: listed(c) } }), true;
    }
    r = /^detail\/(.+)$/.exec(rest);
    if (r) {
      const c = containers.find((x) => x.name === decodeURIComponent(r[1]));
      if (!c) return fail(res, 404, "not_found", "Container not found"), true;
      const running = c.status === "running";
      return json(res, 200, {
        data: {
          container: listed(c), owner_username: "admin", owner_email: "admin@example.com", volumes: c.volumes,
          stats: running ? { cpu: 4, ram: 183500800, bw_rx: 20480, bw_tx: 4096, pps_rx: 30, pps_tx: 12, disk_r: 0, disk_w: 65536, iops_r: 0, iops_w: 9 } : null,
          history: null,
          bandwidth: { used: 3221225472, last_month: 8589934592, limit: "unlimited", monthly_history: [] },
        },
      }), true;
    }
    r = /^([^/]+)\/(graph|console-token)$/.exec(rest);
    if (r) {
      if (r[2] === "console-token") return fail(res, 400, "console_not_running", "Container console is only available while the container is running"), true;
      const type = url.searchParams.get("type");
      return json(res, 200, { data: { type, time_range: url.searchParams.get("time") ?? "24h", series: series(type, type === "ram" ? 170 : 3) } }), true;
    }
    r = /^(\d+)(?:\/(restart|update-image|volumes)(?:\/([^/]+))?)?$/.exec(rest);
    const c = r && byId(r[1]);
    if (!c) return fail(res, 404, "not_found", "container not found"), true;
    if (!r[2] && m === "PATCH") {
      c.auto_update = ["1", "true"].includes(form(body).auto_update);
      return json(res, 200, { data: { container_id: c.id, auto_update: c.auto_update } }), true;
    }
    if (r[2] === "restart" || r[2] === "update-image") return json(res, 202, { data: { task: task(r[2], c.name, `${r[2]} ${c.name}`), container: listed(c) } }), true;
    if (r[2] === "volumes" && !r[3]) {
      if (m === "GET") return json(res, 200, { data: { container_id: c.id, volumes: c.volumes } }), true;
      const vols = JSON.parse(form(body).volumes ?? "[]");
      const results = vols.map((v) => {
        if (c.volumes.some((x) => x.name === v.name)) return { name: v.name, ok: false, err: "already attached" };
        c.volumes.push({ ...v, size_bytes: v.size_bytes || 10737418240, source: "manual", created_at: now() });
        return { name: v.name, ok: true };
      });
      return json(res, 200, { data: { container_id: c.id, results } }), true;
    }
    const v = c.volumes.find((x) => x.name === decodeURIComponent(r[3] ?? ""));
    if (!v) return fail(res, 404, "not_found", "volume not found"), true;
    if (m === "DELETE") {
      c.volumes.splice(c.volumes.indexOf(v), 1);
      return json(res, 200, { data: { container_id: c.id, name: v.name, purged: url.searchParams.get("purge") === "true" } }), true;
    }
    const f = form(body);
    if (f.container_path) v.container_path = f.container_path;
    if (f.size_bytes) v.size_bytes = Number(f.size_bytes);
    return json(res, 200, { data: { container_id: c.id, name: v.name, container_path: v.container_path, size_bytes: v.size_bytes } }), true;

    function act(x, action) {
      if (action === "delete") containers.splice(containers.indexOf(x), 1);
      else x.status = action === "stop" ? "stopped" : "running";
      return action === "delete" ? "deleted" : x.status;
    }
  };
}
