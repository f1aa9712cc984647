import { describe, expect, it } from "vitest";
import { answer, clientWith } from "../test/fetch";
import { ApiError } from "./envelope";

describe("ApiClient", () => {
  it("sends the login as JSON to the login route and returns the data", async () => {
    const { client, calls } = clientWith(answer(200, { data: { authenticated: true, user: { username: "ann", level: "admin", permissions: null, is_admin: true, can_create_resources: true, id: 0 } } }));
    const r = await client.login({ username: "ann", password: "pw", captcha_id: "", captcha_solution: "" });
    expect(r.authenticated).toBe(true);
    expect(calls[0]?.url).toBe("/api/v1/auth/login");
    expect(calls[0]?.init?.method).toBe("POST");
    expect((calls[0]?.init?.headers as Record<string, string>)["Content-Type"]).toBe("application/json");
    expect(JSON.parse(String(calls[0]?.init?.body))).toEqual({ username: "ann", password: "pw", captcha_id: "", captcha_solution: "" });
  });

  it("pages the task list through limit and offset", async () => {
    const { client, calls } = clientWith(answer(200, { data: { rows: [], total: 0 } }));
    expect(await client.tasks({ limit: 25, offset: 50 })).toEqual({ rows: [], total: 0 });
    expect(calls[0]?.url).toBe("/api/v1/tasks?limit=25&offset=50");
  });

  it("treats 204 of logout as success", async () => {
    const { client, onUnauthorized } = clientWith(answer(204, ""));
    await expect(client.logout()).resolves.toBeUndefined();
    expect(onUnauthorized).not.toHaveBeenCalled();
  });

  it("reports a lost session when a route answers 401 unauthorized", async () => {
    const { client, onUnauthorized } = clientWith(answer(401, { error: { code: "unauthorized", message: "Authentication required" } }));
    await expect(client.tasks({ limit: 50, offset: 0 })).rejects.toMatchObject({ code: "unauthorized", status: 401 });
    expect(onUnauthorized).toHaveBeenCalledOnce();
  });

  it("does not read the login's own refusals as a lost session", async () => {
    const { client, onUnauthorized } = clientWith(
      answer(401, { error: { code: "invalid_credentials", message: "Invalid username or password", details: { captcha_required: false } } }),
      answer(401, { error: { code: "unauthorized", message: "Authentication required" } }),
    );
    await expect(client.login({ username: "a", password: "b", captcha_id: "", captcha_solution: "" })).rejects.toBeInstanceOf(ApiError);
    await expect(client.verifyTwoFactor({ username: "a", code: "123456" })).rejects.toMatchObject({ code: "unauthorized" });
    expect(onUnauthorized).not.toHaveBeenCalled();
  });

  it("reports a suspension with the front's message", async () => {
    const msg = "You have been logged out because your account is suspended. Reason: abuse";
    const { client, onSuspended, onUnauthorized } = clientWith(answer(403, { error: { code: "account_suspended", message: msg } }));
    await expect(client.taskLog(4)).rejects.toMatchObject({ code: "account_suspended" });
    expect(onSuspended).toHaveBeenCalledWith(msg);
    expect(onUnauthorized).not.toHaveBeenCalled();
  });

  it("keeps a plain refusal a refusal", async () => {
    const { client, onSuspended, onUnauthorized } = clientWith(answer(403, { error: { code: "access_denied", message: "Access denied" } }));
    await expect(client.cancelTask(3)).rejects.toMatchObject({ status: 403, code: "access_denied", message: "Access denied" });
    expect(onSuspended).not.toHaveBeenCalled();
    expect(onUnauthorized).not.toHaveBeenCalled();
  });

  it("turns a failed connection into a network error", async () => {
    const { client } = clientWith(new TypeError("Failed to fetch"));
    await expect(client.session()).rejects.toMatchObject({ kind: "network", code: "network_error", status: 0 });
  });

  it("reads a captcha id from the bare captcha answer", async () => {
    const { client, calls } = clientWith(answer(200, '{"captcha_id":"AbC123"}\n'), answer(200, "{}"));
    expect(await client.newCaptcha()).toBe("AbC123");
    expect(calls[0]?.url).toBe("/captcha");
    await expect(client.newCaptcha()).rejects.toMatchObject({ code: "captcha_unavailable" });
  });
});
