import { describe, expect, it } from "vitest";
import { answer, clientWith } from "../test/fetch";
import { ApiError } from "./envelope";

const form = (init: RequestInit | undefined) => new URLSearchParams(String(init?.body));
const contentType = (init: RequestInit | undefined) => (init?.headers as Record<string, string>)["Content-Type"];

describe("account routes", () => {
  it("lists accounts with only the filters that are set, and reads a null list as empty", async () => {
    const { client, calls } = clientWith(
      answer(200, { data: [{ id: 1, username: "bob", vm_count: 2 }], meta: { count: 1, total: 7 } }),
      answer(200, { data: null, meta: { count: 0, total: 0 } }),
    );
    const r = await client.users({ limit: 25, offset: 50, level: "reseller", status: "", q: " b o " });
    expect(r.total).toBe(7);
    expect(r.rows.map((u) => u.username)).toEqual(["bob"]);
    expect(calls[0]?.url).toBe("/api/v1/users?limit=25&offset=50&level=reseller&q=+b+o+");
    expect(await client.users({ limit: 50, offset: 0, q: "  " })).toEqual({ rows: [], total: 0 });
    expect(calls[1]?.url).toBe("/api/v1/users?limit=50&offset=0");
  });

  it("sends writes as form bodies, with names encoded into one path segment", async () => {
    const { client, calls } = clientWith(
      answer(200, { data: { status: "ok", username: "shop1" } }),
      answer(204, ""),
      answer(200, { data: { status: "ok" } }),
      answer(200, { data: { status: "ok" } }),
      answer(200, { data: { status: "ok" } }),
      answer(204, ""),
    );
    expect(await client.createUser({ username: "shop1", email: "s@x.io", level: "reseller" })).toEqual({ status: "ok", username: "shop1" });
    expect(contentType(calls[0]?.init)).toBe("application/x-www-form-urlencoded");
    expect(Object.fromEntries(form(calls[0]?.init))).toEqual({ username: "shop1", email: "s@x.io", level: "reseller" });

    await client.saveUserSetting("a/b?c", "plan_memory", " 2048 ");
    expect(calls[1]?.url).toBe("/api/v1/users/a%2Fb%3Fc/settings/plan_memory");
    expect(calls[1]?.init?.method).toBe("PUT");
    expect(form(calls[1]?.init).get("value")).toBe(" 2048 ");

    await client.suspendUser("bob", true);
    expect(calls[2]?.url).toBe("/api/v1/users/bob/suspend");
    expect(form(calls[2]?.init).get("suspend_vms")).toBe("1");
    await client.unsuspendUser("bob", false);
    expect(calls[3]?.url).toBe("/api/v1/users/bob/unsuspend");
    expect(form(calls[3]?.init).has("unsuspend_vms")).toBe(false);
    await client.setLoginPassword("bob", " s3cret&more ");
    expect(form(calls[4]?.init).get("password")).toBe(" s3cret&more ");
    await client.deleteUser("bob");
    expect(calls[5]?.init?.method).toBe("DELETE");
  });

  it("sends the batch as JSON with a boolean flag and returns every row", async () => {
    const rows = [
      { username: "shop1", status: "ok" },
      { username: "nobody", status: "failed", code: "user_not_found", message: "User not found" },
    ];
    const { client, calls } = clientWith(answer(200, { data: { results: rows } }));
    expect(await client.userBatch(["shop1", "nobody"], "suspend", false)).toEqual(rows);
    expect(calls[0]?.url).toBe("/api/v1/users/batch-action");
    expect(contentType(calls[0]?.init)).toBe("application/json");
    expect(JSON.parse(String(calls[0]?.init?.body))).toEqual({ usernames: ["shop1", "nobody"], action: "suspend", suspend_vms: false });
  });

  it("hands the route's refusal to the view as it is", async () => {
    const { client, onUnauthorized } = clientWith(answer(400, { error: { code: "self_delete", message: "Cannot delete your own account" } }));
    const e = await client.deleteUser("boss").catch((x: unknown) => x);
    expect(e).toBeInstanceOf(ApiError);
    expect((e as ApiError).code).toBe("self_delete");
    expect((e as ApiError).message).toBe("Cannot delete your own account");
    expect(onUnauthorized).not.toHaveBeenCalled();
  });
});

describe("plan, pool and settings routes", () => {
  it("reads null lists as empty", async () => {
    const { client } = clientWith(answer(200, { data: null }), answer(200, { data: null }), answer(200, { data: null }));
    expect(await client.plans()).toEqual([]);
    expect(await client.serverPools()).toEqual([]);
    expect(await client.generalSettings()).toEqual({});
  });

  it("puts plan and pool names into the path and fields into the form", async () => {
    const { client, calls } = clientWith(answer(200, { data: { name: "bob_small" } }), answer(204, ""), answer(200, { data: { name: "p1", owner: "" } }), answer(204, ""));
    await client.updatePlan("bob_small", { type: "vm", cpu_cores: "2" });
    expect(calls[0]?.url).toBe("/api/v1/plans/bob_small");
    expect(calls[0]?.init?.method).toBe("PUT");
    expect(form(calls[0]?.init).get("cpu_cores")).toBe("2");
    await client.deletePlan("bob small");
    expect(calls[1]?.url).toBe("/api/v1/plans/bob%20small");
    expect(await client.createServerPool("p1")).toEqual({ name: "p1", owner: "" });
    expect(form(calls[2]?.init).get("name")).toBe("p1");
    await client.deleteServerPool("p1");
    expect(calls[3]?.url).toBe("/api/v1/server-pools/p1");
  });

  it("saves settings one key at a time and sends the test mail", async () => {
    const { client, calls } = clientWith(answer(204, ""), answer(204, ""), answer(200, { data: { message: "Test email sent to a@x.io" } }));
    await client.saveSmtpSetting("smtp_tls", "0");
    expect(calls[0]?.url).toBe("/api/v1/settings/smtp/smtp_tls");
    expect(form(calls[0]?.init).get("value")).toBe("0");
    await client.saveGeneralSetting("session_ip_lock", "1");
    expect(calls[1]?.url).toBe("/api/v1/settings/general/session_ip_lock");
    expect((await client.testSmtp()).message).toBe("Test email sent to a@x.io");
    expect(calls[2]?.init?.method).toBe("POST");
  });
});

describe("profile and API-key routes", () => {
  it("sends profile changes as JSON with the routes' methods", async () => {
    const prof = { user: { username: "ann", email: "a@x.io" }, last_login: { ip: "N/A", date: "0", date_formatted: "No other IP detected" } };
    const { client, calls } = clientWith(answer(200, { data: prof }), answer(200, { data: prof }), answer(204, ""), answer(200, { data: { status: "Enabled" } }), answer(204, ""));
    await client.setProfileEmail("a@x.io");
    expect(calls[0]?.url).toBe("/api/v1/profile/email");
    expect(calls[0]?.init?.method).toBe("PATCH");
    expect(contentType(calls[0]?.init)).toBe("application/json");
    expect(JSON.parse(String(calls[0]?.init?.body))).toEqual({ email: "a@x.io" });
    await client.setSessionSecurity("");
    expect(JSON.parse(String(calls[1]?.init?.body))).toEqual({ session_security: "" });
    await client.changePassword("old", "new-password");
    expect(JSON.parse(String(calls[2]?.init?.body))).toEqual({ current_password: "old", new_password: "new-password" });
    expect((await client.enableTwoFactor("123456")).status).toBe("Enabled");
    expect(calls[3]?.url).toBe("/api/v1/profile/two-factor/verify");
    expect(JSON.parse(String(calls[3]?.init?.body))).toEqual({ code: "123456" });
    await client.disableTwoFactor({ current_password: "old" });
    expect(calls[4]?.url).toBe("/api/v1/profile/two-factor");
    expect(calls[4]?.init?.method).toBe("DELETE");
    expect(contentType(calls[4]?.init)).toBe("application/json");
    expect(JSON.parse(String(calls[4]?.init?.body))).toEqual({ current_password: "old" });
  });

  it("reads a wrong current password as a refusal, not as a lost session", async () => {
    const { client, onUnauthorized } = clientWith(answer(401, { error: { code: "invalid_current_password", message: "Current password is incorrect" } }));
    const e = (await client.changePassword("bad", "12345678").catch((x: unknown) => x)) as ApiError;
    expect(e.message).toBe("Current password is incorrect");
    expect(onUnauthorized).not.toHaveBeenCalled();
  });

  it("lists keys (null as empty) and writes them as forms", async () => {
    const { client, calls } = clientWith(answer(200, { data: null }), answer(200, { data: { id: 3, ip_address: "*", api_key: "k", owner: "ann", permissions: "" } }), answer(200, { data: { status: "ok" } }), answer(204, ""));
    expect(await client.apiKeys()).toEqual([]);
    expect((await client.createApiKey({ owner: "", ip: "*", key: "k", permissions: "" })).id).toBe(3);
    expect(Object.fromEntries(form(calls[1]?.init))).toEqual({ owner: "", ip: "*", key: "k", permissions: "" });
    await client.updateApiKey(3, { ip: "", permissions: "read" });
    expect(calls[2]?.url).toBe("/api/v1/api-access/3");
    expect(Object.fromEntries(form(calls[2]?.init))).toEqual({ ip: "", permissions: "read" });
    await client.deleteApiKey(3);
    expect(calls[3]?.init?.method).toBe("DELETE");
  });
});

describe("address pool routes", () => {
  it("uses forms for the pool actions and JSON for updates and address lists", async () => {
    const { client, calls } = clientWith(
      answer(200, { data: { status: "ok", id: 4 } }),
      answer(201, { data: { added: 3 } }),
      answer(200, { data: { status: "ok" } }),
      answer(200, { data: { status: "ok" } }),
      answer(200, { data: { status: "ok" } }),
      answer(200, { data: { pool: { id: 4, name: "p" }, ips: null } }),
    );
    expect((await client.addIPv4Pool("p")).id).toBe(4);
    expect(calls[0]?.url).toBe("/api/v1/ip-pools/ipv4-add");
    expect(form(calls[0]?.init).get("name")).toBe("p");
    expect(await client.addIPv4Addresses(4, "1.2.3.4\n5.6.7.8")).toBe(3);
    expect(calls[1]?.url).toBe("/api/v1/ip-pools/ipv4/4/ips");
    expect(JSON.parse(String(calls[1]?.init?.body))).toEqual({ ips: "1.2.3.4\n5.6.7.8" });
    await client.updateIPv4Pool(4, { servers: "" });
    expect(calls[2]?.init?.method).toBe("PATCH");
    expect(JSON.parse(String(calls[2]?.init?.body))).toEqual({ servers: "" });
    await client.deleteIPv4Address(4, "1.2.3.4");
    expect(calls[3]?.url).toBe("/api/v1/ip-pools/ipv4/4/ips/1.2.3.4");
    await client.deleteIPv6Pool(9);
    expect(form(calls[4]?.init).get("id")).toBe("9");
    expect((await client.ipv4Pool(4)).ips).toEqual([]);
  });

  it("reads empty pool lists (data null) as empty", async () => {
    const { client } = clientWith(answer(200, { data: null, meta: { count: 0, total: 0 } }), answer(200, { data: null, meta: { count: 0, total: 0 } }));
    expect(await client.ipv4Pools()).toEqual([]);
    expect(await client.ipv6Pools()).toEqual([]);
  });
});
