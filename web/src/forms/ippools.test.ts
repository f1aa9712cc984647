import { describe, expect, it } from "vitest";
import { assignable, changedFields, ipv6PoolError, splitAddresses } from "./ippools";

describe("IPv4 addresses", () => {
  it("splits at commas and line breaks, and names what the route would skip", () => {
    expect(splitAddresses("5.6.7.8, 203.0.113.5\n10.1.1.1,,bad\r\n ")).toEqual({
      usable: ["5.6.7.8", "203.0.113.5", "10.1.1.1"],
      skipped: ["bad"],
    });
  });

  it.each([
    ["255.255.255.255", true],
    ["1.2.3.4", true],
    ["0.0.0.0", false],
    ["127.0.0.2", false],
    ["224.0.0.1", false],
    ["239.255.255.255", false],
    ["01.2.3.4", false],
    ["1.2.3", false],
    ["1.2.3.256", false],
    ["2001:db8::1", false],
  ])("%s assignable: %s", (ip, ok) => {
    expect(assignable(ip)).toBe(ok);
  });
});

describe("IPv6 pool form", () => {
  it.each([
    [{ base: "2001:db8::", cidr: "48", assignments: "64" }, null],
    [{ base: "2001:db8::", cidr: "24", assignments: "64" }, "CIDR must be between 32 and 128"],
    [{ base: "2001:db8::", cidr: "48", assignments: "40" }, "Assignment size must be between pool CIDR and 128"],
    [{ base: "2001:db8::", cidr: "48", assignments: "129" }, "Assignment size must be between pool CIDR and 128"],
    [{ base: "2001:db8::", cidr: "abc", assignments: "64" }, "Missing required fields"],
    [{ base: "", cidr: "48", assignments: "64" }, "Missing required fields"],
  ])("%o gives %j", (f, want) => {
    expect(ipv6PoolError({ servers: "", ...f })).toBe(want);
  });
});

it("sends only changed pool fields, a cleared one as empty text", () => {
  expect(changedFields({ name: "a", servers: "n1" }, { name: "a", servers: "" })).toEqual({ servers: "" });
  expect(changedFields({ name: "a", servers: "n1" }, { name: "a", servers: "n1" })).toEqual({});
});
