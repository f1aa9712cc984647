// A stand-in for fetch that hands out prepared answers and records the calls.
import { vi } from "vitest";
import { ApiClient, type Fetch } from "../api/client";

export function answer(status: number, body: unknown, type = "application/json"): Response {
  const text = typeof body === "string" ? body : JSON.stringify(body);
  return new Response(status === 204 ? null : text, { status, headers: { "Content-Type": type } });
}

export function clientWith(...responses: Array<Response | Error>) {
  const calls: Array<{ url: string; init: RequestInit | undefined }> = [];
  const fetchFn: Fetch = async (url, init) => {
    calls.push({ url, init });
    const r = responses.shift();
    if (!r) throw new Error("no more answers");
    if (r instanceof Error) throw r;
    return r;
  };
  const client = new ApiClient(fetchFn);
  const onUnauthorized = vi.fn();
  const onSuspended = vi.fn();
  client.setSessionLossHandler({ onUnauthorized, onSuspended });
  return { client, calls, onUnauthorized, onSuspended };
}
