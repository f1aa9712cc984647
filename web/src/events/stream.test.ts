import { describe, expect, it } from "vitest";
import { EventStream, parseMessage, taskStreamURL, type SourceLike, type StreamMessage, type StreamState } from "./stream";

class FakeSource implements SourceLike {
  readyState = 0;
  onmessage: ((ev: MessageEvent) => void) | null = null;
  onerror: ((ev: Event) => void) | null = null;
  closed = false;
  private listeners = new Map<string, (ev: MessageEvent) => void>();
  constructor(readonly url: string) {}
  addEventListener(type: string, l: (ev: MessageEvent) => void): void {
    this.listeners.set(type, l);
  }
  close(): void {
    this.closed = true;
    this.readyState = 2;
  }
  connected(data: unknown): void {
    this.readyState = 1;
    this.listeners.get("connected")?.({ data: JSON.stringify(data) } as MessageEvent);
  }
  frame(data: string): void {
    this.onmessage?.({ data } as MessageEvent);
  }
  fail(closedForGood: boolean): void {
    this.readyState = closedForGood ? 2 : 0;
    this.onerror?.(new Event("error"));
  }
}

function harness(shouldRetry?: () => Promise<boolean>) {
  const sources: FakeSource[] = [];
  const timers: Array<{ fn: () => void; ms: number; cleared: boolean }> = [];
  const messages: StreamMessage[] = [];
  const states: StreamState[] = [];
  const openings: unknown[] = [];
  const s = new EventStream({
    url: "/events/tasks",
    onMessage: (m) => messages.push(m),
    onConnected: (o) => openings.push(o),
    onState: (st) => states.push(st),
    factory: (url) => {
      const f = new FakeSource(url);
      sources.push(f);
      return f;
    },
    timers: {
      set: (fn, ms) => {
        const t = { fn, ms, cleared: false };
        timers.push(t);
        return t;
      },
      clear: (h) => {
        (h as { cleared: boolean }).cleared = true;
      },
    },
    minDelayMs: 1000,
    maxDelayMs: 4000,
    ...(shouldRetry ? { shouldRetry } : {}),
  });
  const fire = async () => {
    const t = timers.filter((x) => !x.cleared).pop();
    if (!t) throw new Error("no timer");
    t.cleared = true;
    t.fn();
    await new Promise((r) => setTimeout(r, 0));
  };
  return { s, sources, timers, messages, states, openings, fire };
}

describe("parseMessage", () => {
  it.each([
    ['{"event":"task_update","data":{"id":3},"Filter":"tasks"}', { event: "task_update", data: { id: 3 }, Filter: "tasks" }],
    ['{"event":"vm_update","data":{"username":"web1"}}', { event: "vm_update", data: { username: "web1" }, Filter: "" }],
    ["not json", null],
    ['{"data":1}', null],
    ["[1,2]", null],
  ])("%s", (raw, want) => {
    expect(parseMessage(raw)).toEqual(want);
  });
});

describe("EventStream", () => {
  it("reads the opening frame and the event name from the data", () => {
    const h = harness();
    h.s.start();
    const src = h.sources[0]!;
    src.connected({ status: "connected", build_hash: "abc", version: "dev" });
    src.frame('{"event":"task_new","data":{"id":1},"Filter":"tasks"}');
    src.frame("garbage");
    expect(h.openings).toEqual([{ status: "connected", build_hash: "abc", version: "dev" }]);
    expect(h.messages.map((m) => m.event)).toEqual(["task_new"]);
    expect(h.states).toEqual(["connecting", "open"]);
  });

  it("leaves a dropped connection to the browser's own re-connect", () => {
    const h = harness();
    h.s.start();
    h.sources[0]!.connected({});
    h.sources[0]!.fail(false);
    expect(h.sources).toHaveLength(1);
    expect(h.timers).toHaveLength(0);
    expect(h.states.at(-1)).toBe("connecting");
  });

  it("re-opens a refused stream after a pause that grows up to the limit", async () => {
    const h = harness();
    h.s.start();
    for (let i = 0; i < 4; i++) {
      h.sources.at(-1)!.fail(true);
      expect(h.sources.at(-1)!.closed).toBe(true);
      await h.fire();
    }
    expect(h.timers.map((t) => t.ms)).toEqual([1000, 2000, 4000, 4000]);
    expect(h.sources).toHaveLength(5);
    // A successful opening starts the pauses from the beginning again.
    h.sources.at(-1)!.connected({});
    h.sources.at(-1)!.fail(true);
    expect(h.timers.at(-1)!.ms).toBe(1000);
  });

  it("gives up when the session has ended", async () => {
    const h = harness(async () => false);
    h.s.start();
    h.sources[0]!.fail(true);
    await h.fire();
    expect(h.sources).toHaveLength(1);
    expect(h.states.at(-1)).toBe("stopped");
  });

  it("opens nothing more after stop, and ignores a closed source's late events", async () => {
    const h = harness();
    h.s.start();
    const first = h.sources[0]!;
    first.fail(true);
    h.s.stop();
    expect(h.timers[0]!.cleared).toBe(true);
    first.frame('{"event":"task_new","data":{}}');
    expect(h.messages).toHaveLength(0);
    expect(h.sources).toHaveLength(1);
  });

  it("watches a task through the task stream's watch parameter", () => {
    expect(taskStreamURL(42)).toBe("/events/tasks?watch=42");
    expect(taskStreamURL()).toBe("/events/tasks");
  });
});
