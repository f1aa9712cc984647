import { describe, expect, it } from "vitest";
import {
  actionsFor,
  batchOutcome,
  containerNameError,
  containerStatsOf,
  historySeries,
  iecBytes,
  registryErrors,
  suggestedRows,
  volumeListErrors,
  volumeSpecs,
} from "./containers";

describe("container name", () => {
  it.each([
    ["web-1", true],
    [" web-1 ", true],
    ["1web", true],
    ["", false],
    ["-web", false],
    ["Web", false],
    ["web_1", false],
    ["a".repeat(63), true],
    ["a".repeat(64), false],
  ])("%s valid: %s", (name, ok) => {
    expect(containerNameError(name) === null).toBe(ok);
  });
});

describe("volume rows", () => {
  it.each([
    [{ name: "data", path: "/var/lib/data", sizeGiB: "5" }, {}],
    [{ name: "data", path: "/srv", sizeGiB: "" }, {}],
    [{ name: "", path: "", sizeGiB: "0" }, { name: true, path: true, sizeGiB: true }],
    [{ name: "da--ta", path: "/", sizeGiB: "-1" }, { name: true, path: true, sizeGiB: true }],
    [{ name: "-data", path: "/var/../etc", sizeGiB: "1e3" }, { name: true, path: true, sizeGiB: true }],
    [{ name: "Data", path: "var/lib", sizeGiB: "1.5" }, { name: true, path: true }],
    [{ name: "data", path: "/a b", sizeGiB: "2" }, { path: true }],
  ])("%o", (row, want) => {
    const got = Object.fromEntries(Object.keys(volumeListErrors([row])[0] ?? {}).map((k) => [k, true]));
    expect(got).toEqual(want);
  });

  it("refuses a name used twice, naming the second row only", () => {
    const e = volumeListErrors([
      { name: "data", path: "/a", sizeGiB: "" },
      { name: " data ", path: "/b", sizeGiB: "" },
    ]);
    expect(e[0]).toEqual({});
    expect(e[1]?.name).toBe("Used twice");
  });

  it("sends sizes in bytes, an empty size as the route's default and trims", () => {
    expect(volumeSpecs([
      { name: " data ", path: " /srv/data ", sizeGiB: "1.5" },
      { name: "logs", path: "/var/log/app", sizeGiB: "" },
    ])).toEqual([
      { name: "data", container_path: "/srv/data", size_bytes: 1610612736 },
      { name: "logs", container_path: "/var/log/app", size_bytes: 0 },
    ]);
  });

  it("offers an inspection's volumes once, and none with a reason", () => {
    const current = [{ name: "data", path: "/data", sizeGiB: "3" }];
    const i = { suggested_volumes: [
      { name: "data", path: "/data", reason: "VOLUME" },
      { name: "var-lib-pg", path: "/var/lib/pg", reason: "VOLUME" },
    ] };
    expect(suggestedRows(i, current)).toEqual([{ name: "var-lib-pg", path: "/var/lib/pg", sizeGiB: "10" }]);
    expect(suggestedRows({ suggested_volumes: null, reason: "no registry" }, current)).toEqual([]);
  });
});

describe("registry form", () => {
  it.each([
    [{ name: "local", url: "https://127.0.0.1:5000", protocol: "oci", username: "", password: "", insecure: false }, {}],
    [{ name: "my.reg_1", url: "r.example", protocol: "", username: "u", password: "p", insecure: true }, {}],
    [{ name: "", url: " ", protocol: "", username: "", password: "", insecure: false }, { name: true, url: true }],
    [{ name: "-reg", url: "x", protocol: "", username: "", password: "secret", insecure: false }, { name: true, username: true }],
    [{ name: "re g", url: "x", protocol: "", username: "", password: "", insecure: false }, { name: true }],
  ])("%o", (r, want) => {
    expect(Object.fromEntries(Object.keys(registryErrors(r)).map((k) => [k, true]))).toEqual(want);
  });
});

describe("container figures", () => {
  it("splits a batch's answer into done, failed and the tasks to follow", () => {
    expect(
      batchOutcome([
        { name: "a", status: "ok", task_id: 7 },
        { name: "b", status: "failed", code: "container_not_found", message: "container not found" },
        { name: "c", status: "ok" },
        { name: "d", status: "failed", code: "container_action_failed" },
      ]),
    ).toEqual({ done: ["a", "c"], failed: [{ name: "b", message: "container not found" }, { name: "d", message: "container_action_failed" }], taskIds: [7] });
  });

  it("reads a statistics event of its own container and ignores others", () => {
    expect(containerStatsOf({ a: "stat", vm: "web", cpu: 12, ram: 1048576, bwRX: 5, iopsW: "x" }, "web")).toMatchObject({ cpu: 12, ram: 1048576, bw_rx: 5, iops_w: 0 });
    expect(containerStatsOf({ vm: "other", cpu: 1 }, "web")).toBeNull();
    expect(containerStatsOf({ vm: "web" }, "web")).toBeNull();
    expect(containerStatsOf("nope", "web")).toBeNull();
  });

  it("places the history's buckets five minutes apart, the last one now", () => {
    const now = 1_765_800_000 + 123;
    const s = historySeries({ cpu_history: [1, 2, 3], ram_history: [], iops_history: [], bw_history: [] }, now);
    const ts = s.cpu[0]!.points.map((p) => Date.parse(p.t) / 1000);
    expect(ts).toEqual([1_765_800_000 - 600, 1_765_800_000 - 300, 1_765_800_000]);
    expect(s.cpu[0]!.points.map((p) => p.v)).toEqual([1, 2, 3]);
    expect(s.ram[0]!.points).toEqual([]);
  });

  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1536, "1.5 KiB"],
    [10737418240, "10.0 GiB"],
  ])("%d bytes read %s", (n, text) => {
    expect(iecBytes(n)).toBe(text);
  });

  it.each([
    ["running", ["stop", "restart"]],
    ["stopped", ["start"]],
    ["creating", ["start", "stop", "restart"]],
  ])("a %s container offers %o", (status, want) => {
    expect(actionsFor(status)).toEqual(want);
  });
});
