import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ApiError } from "../api/envelope";
import { ConsoleConnection, type ConsoleState } from "./connection";

// A socket the test plays the server of.
class FakeSocket extends EventTarget {
  readyState = 0;
  sent: unknown[] = [];
  closedWith: number | undefined;
  send(frame: string) {
    this.sent.push(JSON.parse(frame));
  }
  close(code?: number) {
    this.closedWith = code;
    this.readyState = 3;
  }
  serverOpens() {
    this.readyState = 1;
    this.dispatchEvent(new Event("open"));
  }
  serverSends(m: object) {
    this.dispatchEvent(new MessageEvent("message", { data: JSON.stringify(m) }));
  }
  serverCloses() {
    this.readyState = 3;
    this.dispatchEvent(new Event("close"));
  }
}

function setup(open?: () => Promise<WebSocket>) {
  const sockets: FakeSocket[] = [];
  const states: ConsoleState[] = [];
  const output: string[] = [];
  const opener =
    open ??
    (async () => {
      const s = new FakeSocket();
      sockets.push(s);
      return s as unknown as WebSocket;
    });
  const conn = new ConsoleConnection(opener, {
    output: (t) => output.push(t),
    state: (s) => states.push(s),
    size: () => ({ cols: 100, rows: 30 }),
  });
  return { conn, sockets, states, output, last: () => states.at(-1) };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("a console connection", () => {
  it("sends its size on open, relays output and keystrokes, answers pings", async () => {
    const t = setup();
    t.conn.start();
    await vi.advanceTimersByTimeAsync(0);
    const ws = t.sockets[0]!;
    ws.serverOpens();
    expect(ws.sent).toEqual([{ t: "resize", cols: 100, rows: 30 }]);
    ws.serverSends({ t: "connected" });
    expect(t.last()).toEqual({ kind: "connected", again: false });
    ws.serverSends({ t: "d", d: "guest> " });
    t.conn.input("ls\r");
    ws.serverSends({ t: "ping" });
    t.conn.resize(0, 10);
    expect(t.output).toEqual(["guest> "]);
    expect(ws.sent.slice(1)).toEqual([{ t: "d", d: btoa("ls\r") }, { t: "pong" }]);
  });

  it("comes back with a new socket after an unexpected close, waiting longer each time", async () => {
    const t = setup();
    t.conn.start();
    await vi.advanceTimersByTimeAsync(0);
    t.sockets[0]!.serverOpens();
    t.sockets[0]!.serverSends({ t: "connected" });
    t.sockets[0]!.serverCloses();
    expect(t.last()).toEqual({ kind: "waiting", attempt: 1, ms: 2000, lastError: "The connection to the console was lost." });
    await vi.advanceTimersByTimeAsync(1999);
    expect(t.sockets).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(t.sockets).toHaveLength(2);
    t.sockets[1]!.serverOpens();
    t.sockets[1]!.serverSends({ t: "error", error: "SSH connection failed: refused" });
    t.sockets[1]!.serverCloses();
    expect(t.last()).toEqual({ kind: "waiting", attempt: 2, ms: 3000, lastError: "SSH connection failed: refused" });
    await vi.advanceTimersByTimeAsync(3000);
    // A console that connects again starts its count afresh, and tells the
    // view its old screen is stale.
    t.sockets[2]!.serverOpens();
    t.sockets[2]!.serverSends({ t: "connected" });
    expect(t.last()).toEqual({ kind: "connected", again: true });
    t.sockets[2]!.serverCloses();
    expect(t.last()).toMatchObject({ kind: "waiting", attempt: 1, ms: 2000 });
  });

  it("gives up after ten attempts in a row", async () => {
    const t = setup();
    t.conn.start();
    for (let i = 0; i <= 10; i++) {
      await vi.advanceTimersByTimeAsync(30_000);
      t.sockets[i]!.serverCloses();
    }
    expect(t.sockets).toHaveLength(11);
    expect(t.last()).toEqual({ kind: "failed", message: "The connection to the console was lost." });
    await vi.advanceTimersByTimeAsync(600_000);
    expect(t.sockets).toHaveLength(11);
    // A person may still ask for it again.
    t.conn.retry();
    await vi.advanceTimersByTimeAsync(0);
    expect(t.sockets).toHaveLength(12);
  });

  it("stays on an ended shell and on its own close", async () => {
    const t = setup();
    t.conn.start();
    await vi.advanceTimersByTimeAsync(0);
    const ws = t.sockets[0]!;
    ws.serverOpens();
    ws.serverSends({ t: "connected" });
    ws.serverSends({ t: "disconnected", error: "Shell session ended" });
    expect(t.last()).toEqual({ kind: "ended", message: "Shell session ended" });
    t.conn.input("x");
    expect(ws.sent).toHaveLength(1);
    ws.serverCloses();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(t.sockets).toHaveLength(1);

    const u = setup();
    u.conn.start();
    await vi.advanceTimersByTimeAsync(0);
    u.sockets[0]!.serverOpens();
    u.conn.close();
    expect(u.sockets[0]!.closedWith).toBe(1000);
    u.sockets[0]!.serverCloses();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(u.sockets).toHaveLength(1);
  });

  it("takes a refusal of the token as final, and a network failure as a reason to retry", async () => {
    const refused = setup(() => Promise.reject(new ApiError("api", 400, "console_not_configured", "Console not configured for this VM")));
    refused.conn.start();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(refused.states).toEqual([{ kind: "connecting" }, { kind: "failed", message: "Console not configured for this VM" }]);

    let calls = 0;
    const flaky = setup(() => {
      calls++;
      return Promise.reject(new ApiError("network", 0, "network_error", "The server could not be reached."));
    });
    flaky.conn.start();
    await vi.advanceTimersByTimeAsync(2000);
    expect(calls).toBe(2);
    expect(flaky.last()).toMatchObject({ kind: "waiting", attempt: 2, lastError: "The server could not be reached." });
  });
});
