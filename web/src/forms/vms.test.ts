import { describe, expect, it } from "vitest";
import {
  AUTOMATIC_NODE,
  batchSummary,
  createVMBody,
  createVMErrors,
  CUSTOM_PLAN,
  EMPTY_CREATE_FORM,
  isoDownloadErrors,
  isoNames,
  parseTags,
  portForwardErrors,
  powerActions,
  vmAbilities,
  vmListQuery,
  vmState,
  vmStatsOf,
  rateText,
  diskResizeError,
} from "./vms";

const good = { ...EMPTY_CREATE_FORM, username: "web1", plan: "small", node: "n1", password: "s3cret!pw" };

describe("VM creation form", () => {
  it.each([
    [{}, {}],
    [{ username: "" }, { username: "Enter the VM's name" }],
    [{ username: "1web" }, { username: "Starts with a lower-case letter" }],
    [{ username: "Web1" }, { username: "Starts with a lower-case letter" }],
    [{ username: "web-1" }, { username: "Lower-case letters, digits and underscores" }],
    [{ username: "abcdefghijkl" }, { username: "At most 11 characters" }],
    // Ten VMs append "_10": the name must leave room for it.
    [{ username: "abcdefghi", quantity: "10" }, { username: "At most 8 characters for 10 VMs" }],
    [{ username: "abcdefgh", quantity: "10" }, {}],
    [{ quantity: "0" }, { quantity: "From 1 to 50" }],
    [{ quantity: "51" }, { quantity: "From 1 to 50" }],
    [{ password: "short1!" }, { password: "At least 8 characters" }],
    [{ password: "longenough1" }, { password: "Letters, digits and at least one other character" }],
    [{ plan: "" }, { plan: "Choose a plan" }],
    [{ plan: CUSTOM_PLAN, memory: "128", disk_quota: "0", cpu_num: "x" }, { memory: "At least 256 MiB", disk_quota: "At least 1 GiB", cpu_num: "At least 1" }],
    [{ node: AUTOMATIC_NODE }, { pool: "Automatic placement needs a server pool" }],
    [{ hostname: "-bad.example" }, { hostname: "Labels of letters, digits and hyphens, separated by dots" }],
    [{ email: "nobody" }, { email: "Not an e-mail address" }],
  ])("%o gives %o", (patch, want) => {
    expect(createVMErrors({ ...good, ...patch })).toEqual(want);
  });

  it("sends sizes only with a custom plan and the pool only for automatic placement", () => {
    expect(createVMBody({ ...good, username: " web1 ", pool: "p1", memory: "4096" })).toEqual({
      username: "web1",
      quantity: "1",
      plan: "small",
      node: "n1",
      type: "qemu",
      password: "s3cret!pw",
    });
    const custom = createVMBody({ ...good, plan: CUSTOM_PLAN, memory: "512", disk_quota: "5", cpu_num: "2", node: AUTOMATIC_NODE, pool: "p1", template: "debian-12" });
    expect(custom).toMatchObject({ plan: CUSTOM_PLAN, memory: "512", disk_quota: "5", cpu_num: "2", node: AUTOMATIC_NODE, pool: "p1", template: "debian-12" });
  });
});

describe("VM list query from the address", () => {
  it("keeps known values and drops the rest", () => {
    expect(vmListQuery(new URLSearchParams("status=running&node=n1&owner=rita&q=web&page=3&limit=25&sort=hostname&dir=desc"), true)).toEqual({
      limit: 25,
      offset: 50,
      status: "running",
      node: "n1",
      owner: "rita",
      search: "web",
      sort_by: "hostname",
      sort_dir: "desc",
    });
    // Values the route would refuse never reach it.
    expect(vmListQuery(new URLSearchParams(""), true)).toMatchObject({ limit: 50, offset: 0, status: "", sort_dir: "" });
    expect(vmListQuery(new URLSearchParams("status=paused&page=-2&limit=7&sort=password&dir=up"), true)).toEqual({
      limit: 50,
      offset: 0,
      status: "",
      node: "",
      owner: "",
      search: "",
      sort_by: "",
      sort_dir: "",
    });
    expect(vmListQuery(new URLSearchParams(`node=${"n".repeat(80)}`), true).node).toHaveLength(64);
    expect(vmListQuery(new URLSearchParams("node=n1&owner=rita&q=web"), false)).toMatchObject({ node: "", owner: "", search: "web" });
  });
});

describe("VM states and actions", () => {
  it.each([
    [{ status: "running", login_status: "" }, "running", ["stop", "poweroff", "reboot", "reset"]],
    [{ status: "stopped", login_status: "" }, "stopped", ["start"]],
    [{ status: "installing", login_status: "" }, "other", ["poweroff"]],
    // A suspended VM is not powered by its user: the route refuses it.
    [{ status: "running", login_status: "suspended" }, "suspended", []],
  ] as const)("%o", (vm, state, actions) => {
    expect(vmState(vm)).toBe(state);
    expect(powerActions(vmState(vm), vm.status)).toEqual(actions);
  });

  it("offers owner actions to administrators and resellers only", () => {
    expect(vmAbilities("admin")).toEqual({ create: true, batch: true, manage: true, adminOnly: true });
    expect(vmAbilities("reseller")).toEqual({ create: true, batch: true, manage: true, adminOnly: false });
    for (const role of ["user", "vm"] as const) expect(vmAbilities(role)).toEqual({ create: false, batch: false, manage: false, adminOnly: false });
  });
});

describe("settings input", () => {
  it.each([
    ["", [], null],
    ["web, prod ,web", ["web", "prod"], null],
    ["a,,b", [], "An empty tag between two commas"],
    ["ok, bad/tag", [], "“bad/tag”: letters, digits, space, underscore, dot and hyphen, at most 64"],
    [Array.from({ length: 33 }, (_, i) => `t${i}`).join(","), [], "At most 32 tags"],
  ])("tags %j", (text, tags, error) => {
    expect(parseTags(text)).toEqual({ tags, error });
  });

  it("checks a port forward", () => {
    expect(portForwardErrors({ protocol: "tcp", port: "2222", dst: "22" })).toEqual({});
    expect(portForwardErrors({ protocol: "icmp", port: "0", dst: "65536" })).toEqual({ protocol: "TCP or UDP", port: "A port from 1 to 65535", dst: "A port from 1 to 65535" });
  });

  it("refuses a resize to the disk's own size", () => {
    expect(diskResizeError("20", 20 * 1024)).toBe("The disk already has this size");
    expect(diskResizeError("10", 20 * 1024)).toBeNull();
    expect(diskResizeError("1.5", 1024)).toBe("A whole number of GiB, at least 1");
  });

  it("reads the attached images of a VM", () => {
    expect(isoNames("")).toEqual([]);
    expect(isoNames("a.iso, b.iso,")).toEqual(["a.iso", "b.iso"]);
  });

  it("checks an image download", () => {
    expect(isoDownloadErrors({ node: "n1", url: "https://example.test/x.iso", filename: "" })).toEqual({});
    expect(isoDownloadErrors({ node: "", url: "file:///etc/passwd", filename: "../x.iso" })).toEqual({
      node: "Choose the node that keeps the image",
      url: "An http or https address",
      filename: "Letters, digits, dots, hyphens and underscores, ending in .iso",
    });
  });
});

describe("live figures and batch answers", () => {
  it("reads a statistics frame and nothing else", () => {
    expect(vmStatsOf({ a: "stat", vm: "web1", ts: 5, cpu: 12.5, ram: 40, bwRX: 2048, iopsW: "x" })).toMatchObject({ vm: "web1", cpu: 12.5, ram: 40, bwRX: 2048, iopsW: 0, diskR: 0 });
    expect(vmStatsOf({ cpu: 1 })).toBeNull();
    expect(vmStatsOf("web1")).toBeNull();
  });

  it.each([
    [0, "0 B/s"],
    [512, "512 B/s"],
    [1536, "1.5 KiB/s"],
    [200 * 1024 * 1024, "200 MiB/s"],
  ])("rate %d", (v, text) => {
    expect(rateText(v)).toBe(text);
  });

  it("sums a batch answer", () => {
    expect(
      batchSummary([
        { username: "a", status: "ok", task_id: 7 },
        { username: "b", status: "failed", code: "vm_already_running", message: "VM is already running" },
        { username: "c", status: "ok" },
      ]),
    ).toEqual({ done: 2, failed: [{ username: "b", status: "failed", code: "vm_already_running", message: "VM is already running" }], taskIds: [7] });
  });
});
