// A server-sent event stream of the panel that re-opens itself.
//
// The panel writes one opening frame ("event: connected") and then plain
// "data:" frames holding {event, data, Filter}; the event name is read from
// the data, never from an "event:" line. The browser re-connects on its own
// when a stream simply ends (the gateway cuts streams after 60 s); when it
// gives up (a refusal such as 401 or 503 closes the source for good) this
// class opens a new source after a growing pause, unless `shouldRetry` says
// the stream is no longer wanted (for example because the session ended).

export interface StreamMessage {
  event: string;
  data: unknown;
  Filter: string;
}

export type StreamState = "connecting" | "open" | "retrying" | "stopped";

export interface SourceLike {
  readonly readyState: number;
  onmessage: ((ev: MessageEvent) => void) | null;
  onerror: ((ev: Event) => void) | null;
  addEventListener(type: string, listener: (ev: MessageEvent) => void): void;
  close(): void;
}

export type SourceFactory = (url: string) => SourceLike;

export interface Timers {
  set(fn: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

export interface StreamOptions {
  url: string;
  onMessage(msg: StreamMessage): void;
  onConnected?(opening: unknown): void;
  onState?(state: StreamState): void;
  shouldRetry?(): Promise<boolean>;
  factory?: SourceFactory;
  timers?: Timers;
  minDelayMs?: number;
  maxDelayMs?: number;
}

const CLOSED = 2;

export function parseMessage(raw: string): StreamMessage | null {
  let v: unknown;
  try {
    v = JSON.parse(raw);
  } catch {
    return null;
  }
  if (typeof v !== "object" || v === null) return null;
  const o = v as Record<string, unknown>;
  if (typeof o["event"] !== "string") return null;
  return { event: o["event"], data: o["data"], Filter: typeof o["Filter"] === "string" ? o["Filter"] : "" };
}

export class EventStream {
  private readonly opts: StreamOptions;
  private readonly factory: SourceFactory;
  private readonly timers: Timers;
  private source: SourceLike | null = null;
  private timer: unknown = null;
  private delay: number;
  private stopped = true;
  private state: StreamState = "stopped";

  constructor(opts: StreamOptions) {
    this.opts = opts;
    this.factory = opts.factory ?? ((url) => new EventSource(url) as unknown as SourceLike);
    this.timers = opts.timers ?? { set: (fn, ms) => setTimeout(fn, ms), clear: (h) => clearTimeout(h as number) };
    this.delay = opts.minDelayMs ?? 1000;
  }

  get currentState(): StreamState {
    return this.state;
  }

  start(): void {
    if (!this.stopped) return;
    this.stopped = false;
    this.open();
  }

  stop(): void {
    this.stopped = true;
    if (this.timer !== null) this.timers.clear(this.timer);
    this.timer = null;
    this.closeSource();
    this.setState("stopped");
  }

  private setState(s: StreamState): void {
    if (this.state === s) return;
    this.state = s;
    this.opts.onState?.(s);
  }

  private closeSource(): void {
    if (!this.source) return;
    this.source.onmessage = null;
    this.source.onerror = null;
    this.source.close();
    this.source = null;
  }

  private open(): void {
    this.setState("connecting");
    const src = this.factory(this.opts.url);
    this.source = src;
    src.addEventListener("connected", (ev) => {
      if (this.source !== src) return;
      this.delay = this.opts.minDelayMs ?? 1000;
      this.setState("open");
      let opening: unknown = null;
      try {
        opening = JSON.parse(String(ev.data));
      } catch {
        opening = null;
      }
      this.opts.onConnected?.(opening);
    });
    src.onmessage = (ev) => {
      if (this.source !== src) return;
      const msg = parseMessage(String(ev.data));
      if (msg) this.opts.onMessage(msg);
    };
    src.onerror = () => {
      if (this.source !== src) return;
      if (src.readyState !== CLOSED) {
        // The browser re-connects by itself.
        this.setState("connecting");
        return;
      }
      this.closeSource();
      this.scheduleReopen();
    };
  }

  private scheduleReopen(): void {
    if (this.stopped) return;
    this.setState("retrying");
    const wait = this.delay;
    this.delay = Math.min(this.delay * 2, this.opts.maxDelayMs ?? 30000);
    this.timer = this.timers.set(() => {
      this.timer = null;
      if (this.stopped) return;
      const check = this.opts.shouldRetry ? this.opts.shouldRetry() : Promise.resolve(true);
      check.then(
        (again) => {
          if (this.stopped) return;
          if (again) this.open();
          else this.stop();
        },
        () => {
          if (!this.stopped) this.scheduleReopen();
        },
      );
    }, wait);
  }
}

export function generalStreamURL(filter?: string): string {
  return filter ? `/events?filter=${encodeURIComponent(filter)}` : "/events";
}

export function taskStreamURL(watchTaskId?: number): string {
  return watchTaskId !== undefined ? `/events/tasks?watch=${watchTaskId}` : "/events/tasks";
}

export function nodeStatsStreamURL(): string {
  return "/events/nodes";
}

export function syslogStreamURL(hostname?: string): string {
  return hostname ? `/events/syslog?hostname=${encodeURIComponent(hostname)}` : "/events/syslog";
}
