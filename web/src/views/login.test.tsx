// @vitest-environment jsdom
import { MantineProvider } from "@mantine/core";
import { QueryClientProvider } from "@tanstack/react-query";
import { render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { createMemoryRouter, RouterProvider } from "react-router";
import { describe, expect, it, vi } from "vitest";
import { createQueryClient } from "../query/client";
import LoginView, { safeNext } from "./login";

type Reply = { status: number; body: unknown };

function stubPanel(replies: Record<string, Reply[]>) {
  const seen: Array<{ url: string; body: unknown }> = [];
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string, init?: RequestInit) => {
      seen.push({ url, body: init?.body ? JSON.parse(String(init.body)) : undefined });
      const r = replies[url]?.shift();
      if (!r) throw new Error(`no reply for ${url}`);
      return new Response(r.status === 204 ? null : JSON.stringify(r.body), { status: r.status, headers: { "Content-Type": "application/json" } });
    }),
  );
  return seen;
}

function renderLogin() {
  const router = createMemoryRouter(
    [
      { path: "/login", element: <LoginView /> },
      { path: "/tasks", element: <p>the tasks page</p> },
    ],
    { initialEntries: ["/login?next=%2Ftasks"] },
  );
  // env="test" turns the component library's transitions off: one still waiting
  // on its delay when the file ends fires after the page is gone, and the run
  // counts that as an error.
  render(
    <MantineProvider env="test">
      <QueryClientProvider client={createQueryClient()}>
        <RouterProvider router={router} />
      </QueryClientProvider>
    </MantineProvider>,
  );
}

const anonymous = { status: 200, body: { data: { authenticated: false } } };
const signedIn = { status: 200, body: { data: { authenticated: true, user: { username: "ann", level: "admin", permissions: [], is_admin: true, can_create_resources: true, id: 1 } } } };
const wrong = (captcha: boolean) => ({ status: 401, body: { error: { code: "invalid_credentials", message: "Invalid username or password", details: { captcha_required: captcha } } } });

describe("sign-in view", () => {
  it("shows the captcha after two wrong passwords and signs in with it by keyboard alone", async () => {
    const seen = stubPanel({
      "/api/v1/auth/session": [anonymous, signedIn, signedIn],
      "/api/v1/auth/login": [wrong(false), wrong(true), { status: 200, body: { data: { authenticated: true, user: signedIn.body.data.user } } }],
      "/captcha": [{ status: 200, body: { captcha_id: "Zx81" } }],
    });
    const user = userEvent.setup();
    renderLogin();
    await user.type(await screen.findByLabelText(/username/i), "ann");
    await user.type(screen.getByLabelText(/^password/i), "nope{Enter}");
    expect(await screen.findByTestId("sign-in-error")).toHaveProperty("textContent", "Invalid username or password");
    expect(screen.queryByTestId("captcha-image")).toBeNull();

    await user.type(screen.getByLabelText(/^password/i), "{Enter}");
    const img = await screen.findByTestId("captcha-image");
    expect(img.getAttribute("src")).toBe("/captcha/Zx81.png");

    await user.type(screen.getByLabelText(/digits in the picture/i), "424242{Enter}");
    expect(await screen.findByText("the tasks page")).toBeTruthy();
    expect(seen.filter((s) => s.url === "/api/v1/auth/login").at(-1)?.body).toEqual({
      username: "ann",
      password: "nope",
      captcha_id: "Zx81",
      captcha_solution: "424242",
    });
  });

  it("asks for the authenticator code after the password", async () => {
    stubPanel({
      "/api/v1/auth/session": [anonymous, signedIn, signedIn],
      "/api/v1/auth/login": [{ status: 200, body: { data: { authenticated: false, two_factor_required: true, two_factor_method: "GoogleAuthenticator", username: "ann" } } }],
      "/api/v1/auth/two-factor/verify": [
        { status: 401, body: { error: { code: "invalid_two_factor_code", message: "Invalid verification code" } } },
        { status: 200, body: { data: { authenticated: true, user: signedIn.body.data.user } } },
      ],
    });
    const user = userEvent.setup();
    renderLogin();
    await user.type(await screen.findByLabelText(/username/i), "ann");
    await user.type(screen.getByLabelText(/^password/i), "right{Enter}");
    const code = await screen.findByLabelText(/authentication code/i);
    await waitFor(() => expect(document.activeElement).toBe(code));
    await user.type(code, "000000{Enter}");
    expect(await screen.findByText("Invalid verification code")).toBeTruthy();
    await user.type(screen.getByLabelText(/authentication code/i), "123456{Enter}");
    expect(await screen.findByText("the tasks page")).toBeTruthy();
  });
});

describe("safeNext", () => {
  it.each([
    [null, "/"],
    ["/tasks?page=2", "/tasks?page=2"],
    ["//evil.example/x", "/"],
    ["/\\evil.example", "/"],
    ["https://evil.example/", "/"],
    ["/login", "/"],
  ])("%s -> %s", (raw, want) => {
    expect(safeNext(raw)).toBe(want);
  });
});
