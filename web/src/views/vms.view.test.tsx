// @vitest-environment jsdom
import { screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { ok, renderAs, stubPanel } from "../test/panel";
import VMView from "./vm";
import VMsView from "./vms";

class FakeSource {
  static urls: string[] = [];
  readyState = 1;
  onmessage: ((ev: MessageEvent) => void) | null = null;
  onerror: ((ev: Event) => void) | null = null;
  constructor(readonly url: string) {
    FakeSource.urls.push(url);
  }
  addEventListener(): void {}
  close(): void {
    this.readyState = 2;
  }
}

beforeEach(() => {
  FakeSource.urls = [];
  vi.stubGlobal("EventSource", FakeSource);
});

const vm = (username: string, status: string) => ({
  id: username.length, vm_type: "qemu", status, username, owner: "bob", login_status: "", email: "", created_at: 1700000000, hostname: `${username}.example`,
  template: "", plan: "small", ip_addresses: "192.0.2.5,192.0.2.6", node: "n1", plan_disk_quota: "20", plan_memory: "1024", plan_cpu_num: "1",
  plan_bandwidth: "", plan_port_speed: "", mac_address: "", iso: "", vnc_display: 1, boot: "c", suspended_reason: "", status_arp: 0, bios: "",
  gateway: "", description: "", boot_mode: "auto", kernel_path: "", initrd_path: "", cmdline: "", bw_throttle_speed_mbps: null,
});

// The list names some keys apart from the VM's own record.
const listed = (v: ReturnType<typeof vm>) => ({ ...v, ip_addresses: undefined, ipaddresses: v.ip_addresses, type: v.vm_type, created: v.created_at });

const detail = (v: ReturnType<typeof vm>) => ({
  vm: v, tasks: [], disks: [{ id: 3, path: "/dev/vg0/web1", capacity: "", size: 20480, dir: "", file: "", type: "lvm" }], ports: [], ipv6: [],
  stats: { cpu_usage: 5, ram_usage: 20, ram_buffer: 0, disk_usage: 0, net_rx: 0, net_tx: 0, pps_rx: 0, pps_tx: 0, disk_rx: 0, disk_w: 0, iops_r: 0, iops_w: 0 },
  history: { cpu_history: [], ram_history: [], iops_history: [], bw_history: [] },
  bandwidth: { used: 0, last_month: 0, limit: "unlimited", monthly_history: [] },
  backups: { count: 0, capacity_gb: 0, capabilities: { snapshot: true, archive: false, s3: false } },
  node: { cpu_ghz: 0, cpu_model: "", diskpaths: [] }, pci_devices: [], password_recoverable: false,
});

const task = (id: number) => ({ id, description: "Starting VM", percent: 0, status: "Pending", started: 1, finished: 0, nonblocking: false, admin: "bob", owner: "web1", task_type: "vm", node: "n1", vm: "web1" });

describe("VM list", () => {
  it("runs a batch action on the chosen VMs and follows its one task", async () => {
    const page = ok({ rows: [listed(vm("web1", "stopped")), listed(vm("web2", "running"))], total: 2 });
    const seen = stubPanel({
      "GET /api/v1/vms?limit=50&offset=0": [page, page, page],
      "POST /api/v1/vms/batch-action": [
        ok({ results: [{ username: "web1", status: "ok", task_id: 41 }, { username: "web2", status: "failed", code: "vm_already_running", message: "VM is already running" }] }),
      ],
    });
    const user = userEvent.setup();
    const router = renderAs("reseller", "/vms", [{ path: "/vms", element: <VMsView /> }]);
    await screen.findByTestId("vm-row-web1");
    expect(screen.getByRole("link", { name: "New VM" })).toBeTruthy();
    await user.click(screen.getByRole("checkbox", { name: "Select web1" }));
    await user.click(screen.getByRole("checkbox", { name: "Select web2" }));
    await user.click(within(screen.getByTestId("vm-batch")).getByRole("button", { name: "Start" }));
    const result = await screen.findByTestId("vm-batch-result");
    expect(within(result).getByText("web2: VM is already running")).toBeTruthy();
    const post = seen.find((s) => s.method === "POST")!;
    expect(JSON.parse(post.body)).toEqual({ usernames: ["web1", "web2"], action: "start", poweroff: false });
    await waitFor(() => expect(router.state.location.search).toContain("task=41"));
  });

  it("shows each VM's usage against its plan, read once for the names of the page", async () => {
    const page = ok({ rows: [listed({ ...vm("web1", "running"), plan_bandwidth: "100GB" }), listed(vm("web22", "stopped"))], total: 2 });
    const use = { username: "web1", net_rx_bps: 0, net_tx_bps: 0, iops_r: 0, iops_w: 0, bw_used: 30 * 1024 ** 3, cpu_usage: 12.5, ram_usage: 140, disk_usage: 50, net_rx_usage: 0, net_tx_usage: 0, iops_r_usage: 0, iops_w_usage: 0, bw_usage: 30 };
    const seen = stubPanel({
      "GET /api/v1/vms?limit=50&offset=0": [page, page],
      "GET /api/v1/vms/stats?usernames=web1%2Cweb22": [ok({ rows: [use] })],
    });
    renderAs("admin", "/vms", [{ path: "/vms", element: <VMsView /> }]);
    const cell = await screen.findByTestId("vm-usage-web1");
    expect(within(cell).getByRole("progressbar", { name: "Disk of web1: 50% of the plan" })).toBeTruthy();
    // Above the plan the bar is full and the figure says by how much.
    expect(within(cell).getByRole("progressbar", { name: "Memory of web1: 140% of the plan" }).getAttribute("aria-valuenow")).toBe("100");
    expect(within(cell).getByRole("progressbar", { name: "Traffic of web1: 30% of the plan, 30.0 GiB this month" })).toBeTruthy();
    // A VM the route left out (not visible, or gone) shows no bars.
    expect(screen.queryByTestId("vm-usage-web22")).toBeNull();
    expect(seen.filter((s) => s.url.startsWith("/api/v1/vms/stats")).length).toBe(1);
  });

  it("asks the route with the filters of the address and hides owner tools from a plain account", async () => {
    const seen = stubPanel({
      "GET /api/v1/vms?limit=50&offset=0&status=stopped&search=web": [ok({ rows: [listed(vm("web1", "stopped"))], total: 1 })],
      "GET /api/v1/vms?limit=50&offset=0&status=stopped&search=web1": [ok({ rows: [listed(vm("web1", "stopped"))], total: 1 })],
    });
    const user = userEvent.setup();
    const router = renderAs("user", "/vms?status=stopped&q=web&owner=someone", [{ path: "/vms", element: <VMsView /> }]);
    await screen.findByTestId("vm-row-web1");
    // The owner filter is an administrator's: a plain account never sends it.
    expect(seen[0]!.url).not.toContain("owner");
    expect(screen.queryByRole("checkbox")).toBeNull();
    expect(screen.queryByRole("link", { name: "New VM" })).toBeNull();
    expect(screen.queryByRole("columnheader", { name: /Owner/ })).toBeNull();
    // Enter in the search field asks again, though the form has no button.
    await user.type(screen.getByRole("textbox", { name: "Search VMs" }), "1{Enter}");
    await waitFor(() => expect(router.state.location.search).toContain("q=web1"));
    // The usage figures of the page are asked for beside the list.
    await waitFor(() => expect(seen.filter((r) => !r.url.startsWith("/api/v1/vms/stats")).at(-1)!.url).toBe("/api/v1/vms?limit=50&offset=0&status=stopped&search=web1"));
  });
});

describe("VM detail", () => {
  it("starts a stopped VM as a task, links its consoles and watches its figures", async () => {
    const d = detail(vm("web1", "stopped"));
    const seen = stubPanel({
      "GET /api/v1/vms/web1": [ok(d), ok(d), ok(d)],
      "POST /api/v1/vms/web1/start": [ok({ task: task(42) })],
    });
    const user = userEvent.setup();
    const router = renderAs("user", "/vms/web1", [{ path: "/vms/:name", element: <VMView /> }]);
    await screen.findByRole("heading", { name: "web1" });
    expect(screen.getByRole("link", { name: "Terminal" }).getAttribute("href")).toBe("/vms/web1/terminal");
    expect(screen.getByRole("link", { name: "VNC console" }).getAttribute("href")).toBe("/vms/web1/vnc");
    expect(screen.queryByRole("button", { name: "Shut down" })).toBeNull();
    await waitFor(() => expect(FakeSource.urls).toContain("/events/vm?vm=web1"));
    await user.click(screen.getByRole("button", { name: "Start" }));
    await waitFor(() => expect(router.state.location.search).toContain("task=42"));
    expect(seen.filter((s) => s.method === "POST").map((s) => s.url)).toEqual(["/api/v1/vms/web1/start"]);
  });

  it.each([
    ["user", false],
    ["reseller", true],
  ] as const)("as a %s shows the owner's settings: %s", async (level, shown) => {
    const d = detail(vm("web1", "running"));
    stubPanel({ "GET /api/v1/vms/web1": [ok(d), ok(d)], "GET /api/v1/plans": [ok([])], "GET /api/v1/vms/web1/ipv6-available": [ok({ blocks: [] })] });
    const user = userEvent.setup();
    renderAs(level, "/vms/web1?tab=plan", [{ path: "/vms/:name", element: <VMView /> }]);
    await screen.findByRole("region", { name: "Host name" });
    expect(screen.queryByRole("region", { name: "Plan" }) !== null).toBe(shown);
    expect(screen.queryByRole("region", { name: "Owner" }) !== null).toBe(shown);
    await user.click(screen.getByRole("tab", { name: "Disks" }));
    await screen.findByTestId("vm-disk-3");
    expect(screen.queryByRole("button", { name: "Add disk" }) !== null).toBe(shown);
  });

  it("asks before a hard power-off and sends it as a forced stop", async () => {
    const d = detail(vm("web1", "running"));
    const seen = stubPanel({ "GET /api/v1/vms/web1": [ok(d), ok(d)], "POST /api/v1/vms/web1/stop": [ok({ task: task(43) })] });
    const user = userEvent.setup();
    renderAs("reseller", "/vms/web1", [{ path: "/vms/:name", element: <VMView /> }]);
    await user.click(await screen.findByRole("button", { name: "Power off" }));
    const dialog = await screen.findByRole("dialog", { name: "Power off web1" });
    expect(seen.some((s) => s.method === "POST")).toBe(false);
    await user.click(within(dialog).getByRole("button", { name: "Power off" }));
    await waitFor(() => expect(seen.find((s) => s.method === "POST")?.body).toBe("poweroff=yes"));
  });
});
