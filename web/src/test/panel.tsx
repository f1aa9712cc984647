// A stand-in panel and a signed-in render for the view tests.
import { MantineProvider } from "@mantine/core";
import { QueryClientProvider } from "@tanstack/react-query";
import { render } from "@testing-library/react";
import type { ReactNode } from "react";
import { createMemoryRouter, RouterProvider } from "react-router";
import { vi } from "vitest";
import { createQueryClient } from "../query/client";
import { keys } from "../query/keys";

export type Reply = { status: number; body?: unknown };
type Seen = { method: string; url: string; body: string };

// A stand-in panel: replies per "METHOD path" (query string included).
export function stubPanel(replies: Record<string, Reply[]>): Seen[] {
  const seen: Seen[] = [];
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string, init?: RequestInit) => {
      const method = init?.method ?? "GET";
      seen.push({ method, url, body: init?.body ? String(init.body) : "" });
      const r = replies[`${method} ${url}`]?.shift();
      if (!r) throw new Error(`no reply for ${method} ${url}`);
      return new Response(r.status === 204 ? null : JSON.stringify(r.body), { status: r.status, headers: { "Content-Type": "application/json" } });
    }),
  );
  return seen;
}

export function renderAs(level: "admin" | "reseller" | "user", path: string, routes: { path: string; element: ReactNode }[]) {
  const qc = createQueryClient();
  const name = { admin: "boss", reseller: "bob", user: "web1" }[level];
  qc.setQueryData(keys.session, {
    authenticated: true,
    user: { username: name, level, permissions: null, is_admin: level === "admin", can_create_resources: level !== "user", id: 1 },
  });
  const router = createMemoryRouter([...routes, { path: "*", element: <p>elsewhere</p> }], { initialEntries: [path] });
  // env="test" turns the component library's transitions off: one still waiting
  // on its delay when the file ends fires after the page is gone, and the run
  // counts that as an error.
  render(
    <MantineProvider env="test">
      <QueryClientProvider client={qc}>
        <RouterProvider router={router} />
      </QueryClientProvider>
    </MantineProvider>,
  );
  return router;
}

export const ok = (data: unknown, meta?: unknown): Reply => ({ status: 200, body: meta ? { data, meta } : { data } });
export const refusal = (status: number, code: string, message: string): Reply => ({ status, body: { error: { code, message } } });

