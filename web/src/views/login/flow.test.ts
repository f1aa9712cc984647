import { describe, expect, it, vi } from "vitest";
import { ApiError } from "../../api/envelope";
import type { LoginResponse } from "../../api/types";
import { initialState, submitCode, submitPassword, type AuthClient, type SignInState } from "./flow";

const admin = { username: "ann", level: "admin", permissions: null, is_admin: true, can_create_resources: true, id: 0 };

function err(status: number, code: string, message: string, details?: unknown) {
  return new ApiError("api", status, code, message, details);
}

function client(answers: { login?: Array<LoginResponse | ApiError>; verify?: Array<LoginResponse | ApiError>; captcha?: string[] }) {
  const next = <T>(list: Array<T | ApiError> | undefined) => {
    const a = list?.shift();
    if (a === undefined) throw new Error("unexpected call");
    if (a instanceof ApiError) return Promise.reject(a);
    return Promise.resolve(a);
  };
  let n = 0;
  const c = {
    login: vi.fn(() => next(answers.login)),
    verifyTwoFactor: vi.fn(() => next(answers.verify)),
    newCaptcha: vi.fn(() => Promise.resolve(answers.captcha?.[n++] ?? `cap${n}`)),
  };
  return c as unknown as AuthClient & typeof c;
}

const input = { username: "ann", password: "secret", captchaSolution: "" };

describe("sign-in flow", () => {
  it("signs in with a password alone", async () => {
    const c = client({ login: [{ authenticated: true, user: admin }] });
    const s = await submitPassword(c, initialState, input);
    expect(s.step).toBe("done");
    expect(c.login).toHaveBeenCalledWith({ username: "ann", password: "secret", captcha_id: "", captcha_solution: "" });
  });

  it("checks the fields before asking the panel", async () => {
    const c = client({});
    const s = await submitPassword(c, initialState, { ...input, password: "" });
    expect(s.error).toMatch(/username and password/);
    expect(c.login).not.toHaveBeenCalled();
  });

  it("asks for a captcha after the second wrong password and sends it with the next attempt", async () => {
    const c = client({
      login: [
        err(401, "invalid_credentials", "Invalid username or password", { captcha_required: false }),
        err(401, "invalid_credentials", "Invalid username or password", { captcha_required: true }),
        { authenticated: true, user: admin },
      ],
      captcha: ["c1"],
    });
    let s = await submitPassword(c, initialState, input);
    expect([s.step, s.captchaRequired, s.captchaId, s.error]).toEqual(["password", false, null, "Invalid username or password"]);
    s = await submitPassword(c, s, input);
    expect([s.captchaRequired, s.captchaId]).toEqual([true, "c1"]);
    // Without the digits the form does not go out.
    expect((await submitPassword(c, s, input)).error).toMatch(/characters/);
    s = await submitPassword(c, s, { ...input, captchaSolution: " 123456 " });
    expect(s.step).toBe("done");
    expect(c.login).toHaveBeenLastCalledWith({ username: "ann", password: "secret", captcha_id: "c1", captcha_solution: "123456" });
  });

  it("takes a fresh captcha after each failed attempt that used one", async () => {
    const c = client({
      login: [err(422, "captcha_required", "Invalid captcha", { captcha_required: true }), err(401, "invalid_credentials", "Invalid username or password", { captcha_required: true })],
      captcha: ["c2", "c3"],
    });
    const start: SignInState = { ...initialState, captchaRequired: true, captchaId: "c1" };
    let s = await submitPassword(c, start, { ...input, captchaSolution: "000000" });
    expect([s.captchaId, s.error]).toEqual(["c2", "Invalid captcha"]);
    s = await submitPassword(c, s, { ...input, captchaSolution: "111111" });
    expect([s.captchaId, s.captchaRequired]).toEqual(["c3", true]);
  });

  it("shows the captcha when the panel wants one the page did not know about", async () => {
    const c = client({ login: [err(422, "captcha_required", "Captcha is required", { captcha_required: true })], captcha: ["c9"] });
    const s = await submitPassword(c, initialState, input);
    expect([s.captchaRequired, s.captchaId, s.error]).toEqual([true, "c9", "Captcha is required"]);
  });

  it("says why a suspended account cannot sign in", async () => {
    const c = client({ login: [err(403, "account_suspended", "Account is suspended: unpaid invoice")] });
    const s = await submitPassword(c, initialState, input);
    expect([s.step, s.error]).toEqual(["password", "Account is suspended: unpaid invoice"]);
  });

  it("goes through the authenticator step", async () => {
    const c = client({
      login: [{ authenticated: false, two_factor_required: true, two_factor_method: "GoogleAuthenticator", username: "ann" }],
      verify: [err(401, "invalid_two_factor_code", "Invalid verification code"), { authenticated: true, user: admin }],
    });
    let s = await submitPassword(c, initialState, input);
    expect([s.step, s.pendingUser]).toEqual(["code", "ann"]);
    expect((await submitCode(c, s, "12345")).error).toMatch(/6-digit/);
    s = await submitCode(c, s, "111 111");
    expect([s.step, s.error]).toEqual(["code", "Invalid verification code"]);
    expect(c.verifyTwoFactor).toHaveBeenLastCalledWith({ username: "ann", code: "111111" });
    s = await submitCode(c, s, "222222");
    expect(s.step).toBe("done");
  });

  it("returns to the password when the pending second step is gone", async () => {
    const c = client({ verify: [err(401, "unauthorized", "Authentication required")] });
    const s = await submitCode(c, { ...initialState, step: "code", pendingUser: "ann" }, "123456");
    expect(s.step).toBe("password");
    expect(s.error).toMatch(/expired/);
  });

  it("shows a network failure and stays put", async () => {
    const c = client({ login: [new ApiError("network", 0, "network_error", "The panel cannot be reached. Check your connection and try again.")] });
    const s = await submitPassword(c, initialState, input);
    expect([s.step, s.error]).toEqual(["password", "The panel cannot be reached. Check your connection and try again."]);
  });
});
