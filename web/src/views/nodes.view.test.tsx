// @vitest-environment jsdom
import { screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { ok, renderAs, refusal, stubPanel } from "../test/panel";
import NodeView from "./node";
import NodesView from "./nodes";

// The views open the node statistics stream; these tests push its frames.
const sources: FakeSource[] = [];
class FakeSource {
  readyState = 1;
  onmessage: ((ev: MessageEvent) => void) | null = null;
  onerror: ((ev: Event) => void) | null = null;
  constructor(readonly url: string) {
    sources.push(this);
  }
  addEventListener(): void {}
  close(): void {
    this.readyState = 2;
  }
  push(data: unknown): void {
    this.onmessage?.(new MessageEvent("message", { data: JSON.stringify(data) }));
  }
}

beforeEach(() => {
  sources.length = 0;
  vi.stubGlobal("EventSource", FakeSource);
});

const row = {
  id: 1, hostname: "n1", ip_address: "192.0.2.1", node_type: "qemu", enabled: true, pool: "", down_since: 0, ssh_status: 1,
  totalmem: "2048", totaldisk: "", cpu_num: 4, loadavg: "", diskpaths: "", uptime: 0, mantinencemode: false, vm_count: 2,
  cpu_user: 1, cpu_sys: 1, cpu_steal: 0, ram_used: 10, ram_buffers: 0, lvm_data: 0, lvm_meta: 0, incoming_unmetered: false,
};

describe("node list", () => {
  it("checks a registration before sending it, then opens the new node's page", async () => {
    const seen = stubPanel({
      "GET /api/v1/nodes?limit=30&offset=0": [ok({ rows: [row], total: 1 }), ok({ rows: [row], total: 1 })],
      "POST /api/v1/nodes": [refusal(409, "duplicate_hostname", "A node with this hostname already exists"), { status: 201, body: { data: { id: 2, hostname: "node-a" } } }],
    });
    const user = userEvent.setup();
    const router = renderAs("admin", "/nodes", [{ path: "/nodes", element: <NodesView /> }]);
    expect(await screen.findByTestId("node-row-n1")).toBeTruthy();
    await user.click(screen.getAllByRole("button", { name: "Register node" })[0]!);
    const dialog = await screen.findByRole("dialog");
    await user.type(within(dialog).getByLabelText(/host name/i), "bad_name");
    await user.type(within(dialog).getByLabelText(/ipv4/i), "192.0.2.300{Enter}");
    expect(await within(dialog).findByText(/Not an IPv4 address/)).toBeTruthy();
    expect(seen.some((s) => s.method === "POST")).toBe(false);

    await user.clear(within(dialog).getByLabelText(/host name/i));
    await user.type(within(dialog).getByLabelText(/host name/i), " Node-A ");
    await user.clear(within(dialog).getByLabelText(/ipv4/i));
    await user.type(within(dialog).getByLabelText(/ipv4/i), "192.0.2.20{Enter}");
    // The route's refusal stays in the dialog; a second try goes through.
    expect(await within(dialog).findByText("A node with this hostname already exists")).toBeTruthy();
    await user.click(within(dialog).getByRole("button", { name: "Register" }));
    await waitFor(() => expect(router.state.location.pathname).toBe("/nodes/node-a"));
    const post = seen.filter((s) => s.method === "POST").pop();
    expect(JSON.parse(post?.body ?? "")).toEqual({ hostname: "node-a", ip_address: "192.0.2.20", ssh_port: 22, pool: "" });
  });
});

describe("node page", () => {
  const detail = (installed: number, token: string) => ({
    node: { id: 2, hostname: "node-a", ip_address: "192.0.2.20", ssh_port: 22, pool: "", enabled: 1, installed, ssh_status: 0, down_since: 0, mantinencemode: 0, smart_check: 1, ssh_host_key: token ? "SHA256:x" : "", stats_token: token, totalmem: 0, totaldisk: 0, uptime: 0 },
    vm_count: 0, running_count: 0, total_ram: 0, active_tasks: 0,
    stats: { cpu_user: 0, cpu_sys: 0, cpu_steal: 0, ram_used: 0, ram_buffers: 0, lvm_data: 0, lvm_meta: 0 },
  });

  it("shows the key to install while the node is set up, then its live figures", async () => {
    stubPanel({
      "GET /api/v1/nodes/node-a": [ok(detail(1, "")), ok(detail(1765800000, "t"))],
      "GET /api/v1/nodes/node-a/ssh-keys": [ok({ public_key: "ssh-ed25519 AAAAkey panel" })],
    });
    renderAs("admin", "/nodes/node-a", [{ path: "/nodes/:host", element: <NodeView /> }]);
    expect((await screen.findByTestId("node-ssh-key")).textContent).toBe("ssh-ed25519 AAAAkey panel");
    // The page reads the node again by itself until the set-up has run.
    await waitFor(() => expect(screen.queryByTestId("node-setup")).toBeNull(), { timeout: 15_000 });
    const stream = sources.find((s) => s.url === "/events/nodes");
    expect(stream).toBeTruthy();
    stream!.push({ event: "server_stats", data: { hostname: "other", ram_used: 99 }, Filter: "" });
    stream!.push({ event: "server_stats", data: { hostname: "node-a", cpu_user: 12.5, ram_used: 40 }, Filter: "" });
    await waitFor(() => expect(screen.getByTestId("node-stats-state").textContent).toBe("live"));
    expect(within(screen.getByTestId("node-stats")).getByText("12.5 %")).toBeTruthy();
    expect(within(screen.getByTestId("node-stats")).queryByText("99.0 %")).toBeNull();
  });

  it("asks before deleting, naming the node, and shows the refusal in place", async () => {
    const seen = stubPanel({
      "GET /api/v1/nodes/node-a": [ok(detail(1765800000, "t")), ok(detail(1765800000, "t"))],
      "POST /api/v1/nodes/node-a/delete": [refusal(409, "node_has_vms", "Server has VMs and cannot be deleted")],
    });
    const user = userEvent.setup();
    renderAs("admin", "/nodes/node-a?tab=actions", [{ path: "/nodes/:host", element: <NodeView /> }]);
    await user.click(await screen.findByRole("button", { name: "Delete node" }));
    const dialog = await screen.findByRole("dialog", { name: "Delete node-a" });
    expect(seen.some((s) => s.method === "POST")).toBe(false);
    await user.click(within(dialog).getByRole("button", { name: "Delete" }));
    expect(await within(dialog).findByText("Server has VMs and cannot be deleted")).toBeTruthy();
  });
});
