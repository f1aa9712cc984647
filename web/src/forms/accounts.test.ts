import { describe, expect, it } from "vitest";
import {
  accountNameError,
  EMPTY_PLAN,
  emailError,
  filterRows,
  ownsPlan,
  planBody,
  planErrors,
  planLimitError,
  poolNameError,
  smtpPortError,
  sortRows,
  storedPlanName,
  userSettingError,
} from "./accounts";

describe("account forms", () => {
  it.each([
    ["shop1", null],
    ["  shop1 ", null],
    ["ab", null],
    ["абв_1", null],
    ["a".repeat(20), null],
    ["", "username is required"],
    ["   ", "username is required"],
    ["a".repeat(21), "users: name is too long (max 20 characters)"],
    // 11 two-byte letters are 22 bytes.
    ["б".repeat(11), "users: name is too long (max 20 characters)"],
    ["1abc", "users: name must contain only letters, numbers, underscores and start with a letter"],
    ["_abc", "users: name must contain only letters, numbers, underscores and start with a letter"],
    ["ab-c", "users: name must contain only letters, numbers, underscores and start with a letter"],
    ["Root", "users: the username is reserved"],
    ["demo", "users: the username is reserved"],
  ])("name %j gives %j", (name, want) => {
    expect(accountNameError(name)).toBe(want);
  });

  it("limits the e-mail to 254 bytes after trimming", () => {
    expect(emailError(" " + "a".repeat(254) + " ")).toBeNull();
    expect(emailError("a".repeat(255))).toBe("users: email is too long (max 254 characters)");
  });

  it.each([
    ["unlimited", true],
    ["2048", true],
    [" 10GB ", true],
    ["+3", true],
    ["9223372036854775807", true],
    ["9223372036854775808", false],
    ["99999999999999999999", false],
    ["-1", false],
    ["", false],
    ["abc", false],
    ["Unlimited", false],
  ])("plan limit %j accepted: %s", (v, ok) => {
    expect(planLimitError(v) === null).toBe(ok);
  });

  it("checks each account setting as the store does", () => {
    expect(userSettingError("level", "user")).toBe("users: level must be 'reseller' or 'admin'");
    expect(userSettingError("level", " admin ")).toBeNull();
    expect(userSettingError("allow_unowned_pools", "2")).toBe("users: invalid value for setting");
    expect(userSettingError("permissions", "")).toBeNull();
    expect(userSettingError("email", "")).toBeNull();
    expect(userSettingError("plan_memory", "")).toBe("users: invalid value for setting");
  });
});

describe("plan form", () => {
  it("refuses what the route refuses, with its messages", () => {
    expect(planErrors(EMPTY_PLAN, true)).toEqual({ name: "Invalid name" });
    expect(planErrors({ ...EMPTY_PLAN, name: " -custom- " }, true).name).toBe("Invalid name");
    expect(planErrors({ ...EMPTY_PLAN, name: "-CUSTOM-" }, true)).toEqual({});
    // The name is fixed on update.
    expect(planErrors(EMPTY_PLAN, false)).toEqual({});
    const bad = planErrors({ ...EMPTY_PLAN, name: "x", type: "lxc", cpu_cores: "abc", cpu_clock: "4" }, true);
    expect(bad).toEqual({ type: "Invalid Plan Type", cpu_cores: "At least one CPU core is required", cpu_clock: "At least 5% CPU limit is required" });
    expect(planErrors({ ...EMPTY_PLAN, name: "x", type: " Container ", cpu_cores: "007", cpu_clock: "5" }, true)).toEqual({});
  });

  it("refuses throttle numbers the route would silently drop", () => {
    const e = planErrors({ ...EMPTY_PLAN, name: "x", bw_limit_bytes: "12x", bw_limit_mbps: "1.5", bw_throttle_speed_mbps: "10" }, true);
    expect(Object.keys(e).sort()).toEqual(["bw_limit_bytes", "bw_limit_mbps"]);
    expect(planErrors({ ...EMPTY_PLAN, name: "x", bw_limit_bytes: "9223372036854775808" }, true).bw_limit_bytes).toBeDefined();
  });

  it("sends the name only on create, and the flag as 1 or 0", () => {
    const f = { ...EMPTY_PLAN, name: " small ", memory: " 2 GB ", bw_throttle_enabled: true };
    const create = planBody(f, true);
    expect(create["name"]).toBe("small");
    expect(create["memory"]).toBe(" 2 GB ");
    expect(create["bw_throttle_enabled"]).toBe("1");
    expect(planBody(f, false)).not.toHaveProperty("name");
    expect(planBody({ ...f, bw_throttle_enabled: false }, false)["bw_throttle_enabled"]).toBe("0");
  });

  it.each([
    ["small", "bob", false, "bob_small"],
    ["bob_small", "bob", false, "bob_small"],
    ["x", "ann_", false, "ann_x"],
    ["bob_small", "boss", true, "bob_small"],
  ])("%s created by %s (admin %s) is stored as %s", (name, account, admin, want) => {
    expect(storedPlanName(name, account, admin)).toBe(want);
  });

  it("lets a reseller change only its own plans", () => {
    expect(ownsPlan("bob_small", "bob", false)).toBe(true);
    expect(ownsPlan("bobby_small", "bob", false)).toBe(false);
    expect(ownsPlan("ann_x", "ann_", false)).toBe(false);
    expect(ownsPlan("anything", "boss", true)).toBe(true);
  });
});

describe("pools, settings and lists", () => {
  it("checks pool names and the SMTP port", () => {
    expect(poolNameError("  ")).toBe("Name is required");
    expect(poolNameError("a/b")).not.toBeNull();
    expect(poolNameError(" p1 ")).toBeNull();
    expect(smtpPortError("")).toBeNull();
    expect(smtpPortError("587")).toBeNull();
    expect(smtpPortError("0")).not.toBeNull();
    expect(smtpPortError("65536")).not.toBeNull();
    expect(smtpPortError("abc")).not.toBeNull();
  });

  it("sorts numbers as numbers and text by its natural order", () => {
    const rows = [
      { name: "p10", n: 3 },
      { name: "p9", n: 20 },
      { name: "P1", n: 100 },
    ];
    expect(sortRows(rows, "name", "asc").map((r) => r.name)).toEqual(["P1", "p9", "p10"]);
    expect(sortRows(rows, "n", "desc").map((r) => r.n)).toEqual([100, 20, 3]);
    expect(filterRows(rows, " P1 ", ["name"]).map((r) => r.name)).toEqual(["p10", "P1"]);
    expect(filterRows(rows, "", ["name"])).toHaveLength(3);
  });
});
