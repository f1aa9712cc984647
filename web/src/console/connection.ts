// One console seen through a sequence of sockets: each socket comes from the
// caller's open function (a fresh one-time token each time), and an
// unexpected close brings a new one after a growing wait. The terminal view
// only draws what this reports.

import { ApiError } from "../api/envelope";
import {
  binaryInputMessage,
  inputMessage,
  MAX_RECONNECTS,
  parseServerMessage,
  pongMessage,
  reconnectDelay,
  resizeMessage,
} from "./protocol";

export type ConsoleState =
  | { kind: "connecting" }
  // again: a socket after an earlier one, whose screen is now stale.
  | { kind: "connected"; again: boolean }
  // A new socket is opened after ms; lastError is what ended the last one.
  | { kind: "waiting"; attempt: number; ms: number; lastError: string }
  // The shell ended; the socket stays open, but nothing more will come.
  | { kind: "ended"; message: string }
  // No more attempts: the console cannot be reached or may not be opened.
  | { kind: "failed"; message: string };

export interface ConsoleEvents {
  output(text: string): void;
  state(s: ConsoleState): void;
  // The terminal's size now, sent whenever a socket opens.
  size(): { cols: number; rows: number };
}

export type OpenSocket = () => Promise<WebSocket>;

interface Timers {
  set(fn: () => void, ms: number): unknown;
  clear(id: unknown): void;
}

// The socket's ready states (the constants are not on every platform's
// WebSocket global).
const CONNECTING = 0;
const OPEN = 1;

const realTimers: Timers = {
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (id) => clearTimeout(id as ReturnType<typeof setTimeout>),
};

function describe(e: unknown): string {
  return e instanceof Error && e.message ? e.message : "The console could not be reached.";
}

export class ConsoleConnection {
  private ws: WebSocket | null = null;
  private failures = 0;
  private timer: unknown = null;
  private closed = false;
  private ended = false;
  private everConnected = false;
  private lastError = "";

  constructor(
    private readonly open: OpenSocket,
    private readonly events: ConsoleEvents,
    private readonly timers: Timers = realTimers,
  ) {}

  start(): void {
    void this.attempt();
  }

  // Ends the console for good: no reconnection follows.
  close(): void {
    this.closed = true;
    if (this.timer !== null) this.timers.clear(this.timer);
    this.timer = null;
    const ws = this.ws;
    this.ws = null;
    if (ws && (ws.readyState === CONNECTING || ws.readyState === OPEN)) ws.close(1000);
  }

  // Tries again at once, whatever the count; for a person who asks to.
  retry(): void {
    if (this.closed) return;
    if (this.timer !== null) this.timers.clear(this.timer);
    this.timer = null;
    this.failures = 0;
    const ws = this.ws;
    this.ws = null;
    if (ws && (ws.readyState === CONNECTING || ws.readyState === OPEN)) ws.close(1000);
    void this.attempt();
  }

  input(text: string): void {
    this.send(inputMessage(text));
  }

  binaryInput(data: string): void {
    this.send(binaryInputMessage(data));
  }

  resize(cols: number, rows: number): void {
    if (cols >= 1 && rows >= 1) this.send(resizeMessage(cols, rows));
  }

  private send(frame: string): void {
    if (this.ws && this.ws.readyState === OPEN && !this.ended) this.ws.send(frame);
  }

  private async attempt(): Promise<void> {
    this.ended = false;
    this.events.state({ kind: "connecting" });
    let ws: WebSocket;
    try {
      ws = await this.open();
    } catch (e) {
      if (this.closed) return;
      // A refusal (no right to the console, none configured, no such VM)
      // stays one on every attempt.
      if (e instanceof ApiError && e.status >= 400 && e.status < 500) {
        this.events.state({ kind: "failed", message: e.message });
        return;
      }
      this.lost(describe(e));
      return;
    }
    if (this.closed) {
      ws.close(1000);
      return;
    }
    this.ws = ws;
    const mine = () => this.ws === ws;
    const opened = () => {
      const { cols, rows } = this.events.size();
      this.resize(cols, rows);
    };
    if (ws.readyState === OPEN) opened();
    else ws.addEventListener("open", () => mine() && opened());
    ws.addEventListener("message", (ev) => {
      if (!mine()) return;
      const m = parseServerMessage(ev.data);
      if (!m) return;
      switch (m.t) {
        case "connected":
          this.failures = 0;
          this.lastError = "";
          this.events.state({ kind: "connected", again: this.everConnected });
          this.everConnected = true;
          break;
        case "d":
          this.events.output(m.d);
          break;
        case "ping":
          ws.send(pongMessage);
          break;
        case "disconnected":
          this.ended = true;
          this.events.state({ kind: "ended", message: m.error || "Shell session ended" });
          break;
        case "error":
          this.lastError = m.error;
          break;
      }
    });
    ws.addEventListener("close", () => {
      if (!mine()) return;
      this.ws = null;
      if (this.closed || this.ended) return;
      this.lost(this.lastError || "The connection to the console was lost.");
    });
  }

  private lost(why: string): void {
    this.failures++;
    if (this.failures > MAX_RECONNECTS) {
      this.events.state({ kind: "failed", message: why });
      return;
    }
    const ms = reconnectDelay(this.failures);
    this.events.state({ kind: "waiting", attempt: this.failures, ms, lastError: why });
    this.timer = this.timers.set(() => {
      this.timer = null;
      if (!this.closed) void this.attempt();
    }, ms);
  }
}
