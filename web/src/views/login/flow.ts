// The sign-in flow as a small state machine, apart from the view so that it
// can be driven with a stand-in client in tests.
//
// password ──ok──────────────────────────────▶ done
//    │  └─two_factor_required──▶ code ──ok──▶ done
//    │                            │ └─invalid code: stay, say so
//    │                            └─pending step lost: back to password
//    └─failure: stay, say why; show a fresh captcha whenever the API asks
//
// A captcha is used up by the check, so every failed attempt that carried
// one is followed by a new captcha.

import type { ApiClient } from "../../api/client";
import { ApiError, errorMessage } from "../../api/envelope";

export type Step = "password" | "code" | "done";

export interface SignInState {
  step: Step;
  // The username the second step is for.
  pendingUser: string;
  captchaRequired: boolean;
  captchaId: string | null;
  error: string | null;
  busy: boolean;
}

export const initialState: SignInState = {
  step: "password",
  pendingUser: "",
  captchaRequired: false,
  captchaId: null,
  error: null,
  busy: false,
};

export type AuthClient = Pick<ApiClient, "login" | "verifyTwoFactor" | "newCaptcha">;

export interface PasswordInput {
  username: string;
  password: string;
  captchaSolution: string;
}

async function withCaptcha(client: AuthClient, s: SignInState): Promise<SignInState> {
  if (!s.captchaRequired) return { ...s, captchaId: null };
  try {
    return { ...s, captchaId: await client.newCaptcha() };
  } catch (e) {
    return { ...s, captchaId: null, error: s.error ?? errorMessage(e) };
  }
}

export async function submitPassword(client: AuthClient, s: SignInState, input: PasswordInput): Promise<SignInState> {
  const username = input.username.trim();
  if (username === "" || input.password === "") {
    return { ...s, error: "Enter your username and password." };
  }
  if (s.captchaRequired && (s.captchaId === null || input.captchaSolution.trim() === "")) {
    return { ...s, error: "Type the characters shown in the picture." };
  }
  try {
    const r = await client.login({
      username,
      password: input.password,
      captcha_id: s.captchaRequired ? (s.captchaId ?? "") : "",
      captcha_solution: s.captchaRequired ? input.captchaSolution.trim() : "",
    });
    if (r.authenticated) return { ...s, step: "done", error: null, busy: false };
    if (r.two_factor_required) {
      return { ...s, step: "code", pendingUser: r.username || username, captchaRequired: false, captchaId: null, error: null, busy: false };
    }
    return withCaptcha(client, { ...s, busy: false, error: "The panel did not accept the sign-in. Try again." });
  } catch (e) {
    let next: SignInState = { ...s, busy: false, error: errorMessage(e) };
    if (e instanceof ApiError) {
      if (e.code === "captcha_required") next.captchaRequired = true;
      else if (e.code === "invalid_credentials") next.captchaRequired = e.captchaRequired || s.captchaRequired;
    }
    next = await withCaptcha(client, next);
    return next;
  }
}

export async function submitCode(client: AuthClient, s: SignInState, code: string): Promise<SignInState> {
  const c = code.replace(/\s+/g, "");
  if (!/^\d{6}$/.test(c)) return { ...s, error: "Enter the 6-digit code from your authenticator app." };
  try {
    const r = await client.verifyTwoFactor({ username: s.pendingUser, code: c });
    if (r.authenticated) return { ...s, step: "done", error: null, busy: false };
    return { ...s, busy: false, error: "The panel did not accept the code. Try again." };
  } catch (e) {
    if (e instanceof ApiError && e.code === "invalid_two_factor_code") {
      return { ...s, busy: false, error: e.message };
    }
    if (e instanceof ApiError && (e.code === "unauthorized" || e.code === "invalid_two_factor" || e.code === "validation_failed")) {
      const why = e.code === "unauthorized" ? "The sign-in step has expired. Enter your password again." : e.message;
      return { ...initialState, error: why };
    }
    return { ...s, busy: false, error: errorMessage(e) };
  }
}

export function backToPassword(): SignInState {
  return { ...initialState };
}

export async function refreshCaptcha(client: AuthClient, s: SignInState): Promise<SignInState> {
  return withCaptcha(client, { ...s, error: null });
}
