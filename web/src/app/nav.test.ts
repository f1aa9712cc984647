import { describe, expect, it } from "vitest";
import { canFollowTaskStream, roleOf } from "../api/roles";
import { isActive, mayOpen, NAV, navFor } from "./nav";

describe("roles", () => {
  it.each([
    [{ level: "admin", can_create_resources: false }, "admin", true],
    [{ level: "reseller", can_create_resources: true }, "reseller", true],
    // The reseller right is the flag, whatever the level says.
    [{ level: "user", can_create_resources: true }, "reseller", true],
    [{ level: "reseller", can_create_resources: false }, "user", false],
    [{ level: "user", can_create_resources: false }, "user", false],
    [{ level: "vm", can_create_resources: false }, "vm", false],
  ])("%o acts as %s", (u, role, stream) => {
    expect(roleOf(u)).toBe(role);
    expect(canFollowTaskStream(roleOf(u))).toBe(stream);
  });
});

describe("navigation", () => {
  it("shows each role only the views it may use", () => {
    for (const role of ["admin", "reseller", "user", "vm"] as const) {
      const shown = navFor(role);
      expect(shown.every((e) => e.roles.includes(role))).toBe(true);
      expect(NAV.filter((e) => !shown.includes(e)).every((e) => !e.roles.includes(role))).toBe(true);
    }
    expect(navFor("vm").map((e) => e.path)).toEqual(["/", "/vms", "/tasks", "/profile"]);
  });

  it("marks the current view", () => {
    const dash = NAV.find((e) => e.path === "/");
    const tasks = NAV.find((e) => e.path === "/tasks");
    expect(isActive(dash!, "/")).toBe(true);
    expect(isActive(dash!, "/tasks")).toBe(false);
    expect(isActive(tasks!, "/tasks")).toBe(true);
    expect(isActive(tasks!, "/tasksx")).toBe(false);
    // The panel's page addresses of VM creation and node registration.
    expect(isActive(NAV.find((e) => e.path === "/vms")!, "/vm/create")).toBe(true);
    expect(isActive(NAV.find((e) => e.path === "/nodes")!, "/node/add")).toBe(true);
    expect(isActive(NAV.find((e) => e.path === "/nodes")!, "/node/other")).toBe(false);
  });
});

describe("account and settings views by role", () => {
  it("shows users and settings to administrators and resellers only", () => {
    expect(navFor("admin").map((e) => e.path)).toEqual(["/", "/vms", "/containers", "/tasks", "/users", "/nodes", "/isos", "/backups", "/templates", "/syslog", "/ip-pools", "/settings", "/profile"]);
    expect(navFor("reseller").map((e) => e.path)).toEqual(["/", "/vms", "/containers", "/tasks", "/users", "/isos", "/settings", "/profile"]);
    expect(navFor("user").map((e) => e.path)).toEqual(["/", "/vms", "/containers", "/tasks", "/profile"]);
  });

  it.each([
    ["/users", "user", false],
    ["/users", "reseller", true],
    ["/settings/general", "reseller", false],
    ["/settings/smtp", "reseller", false],
    ["/settings/smtp", "admin", true],
    ["/settings/plans", "reseller", true],
    ["/settings/server-pools", "reseller", true],
    ["/settings/plans", "user", false],
    ["/nowhere", "admin", false],
    ["/settings/api-access", "user", true],
    ["/profile", "vm", true],
    ["/ip-pools", "admin", true],
    ["/ip-pools", "reseller", false],
    ["/nodes", "admin", true],
    ["/nodes", "reseller", false],
    ["/syslog", "reseller", false],
    ["/templates", "user", false],
    ["/vms/new", "reseller", true],
    ["/vms/new", "user", false],
    ["/backups", "reseller", false],
    ["/isos", "user", false],
    ["/containers", "user", true],
    ["/containers", "vm", false],
    ["/containers/new", "reseller", true],
    ["/containers/new", "user", false],
    ["/containers/registries", "user", false],
    ["/settings/logs", "admin", true],
    ["/settings/logs", "reseller", false],
  ] as const)("%s may be opened by %s: %s", (path, role, ok) => {
    expect(mayOpen(path, role)).toBe(ok);
  });
});
