// The console socket's messages: one JSON object per text frame. The browser
// sends keystrokes ("d", Base64 of their UTF-8 bytes), its window size
// ("resize") and answers to the server's "ping" ("pong"); the server sends
// "connected", output ("d", text), "ping", "disconnected" and "error".

export type ServerMessage =
  | { t: "connected" }
  | { t: "d"; d: string }
  | { t: "ping" }
  | { t: "disconnected"; error: string }
  | { t: "error"; error: string };

function base64(bytes: Uint8Array): string {
  let s = "";
  for (const b of bytes) s += String.fromCharCode(b);
  return btoa(s);
}

export function inputMessage(text: string): string {
  return JSON.stringify({ t: "d", d: base64(new TextEncoder().encode(text)) });
}

// Keystrokes that are not text (xterm's binary events: bytes as code units).
export function binaryInputMessage(data: string): string {
  const bytes = Uint8Array.from(data, (c) => c.charCodeAt(0) & 0xff);
  return JSON.stringify({ t: "d", d: base64(bytes) });
}

export function resizeMessage(cols: number, rows: number): string {
  return JSON.stringify({ t: "resize", cols, rows });
}

export const pongMessage = JSON.stringify({ t: "pong" });

// A frame the page can act on, or null for anything else (a newer server's
// message types are passed over rather than breaking the console).
export function parseServerMessage(frame: unknown): ServerMessage | null {
  if (typeof frame !== "string") return null;
  let v: unknown;
  try {
    v = JSON.parse(frame);
  } catch {
    return null;
  }
  if (typeof v !== "object" || v === null) return null;
  const o = v as Record<string, unknown>;
  const text = (k: string) => (typeof o[k] === "string" ? (o[k] as string) : "");
  switch (o["t"]) {
    case "connected":
    case "ping":
      return { t: o["t"] };
    case "d":
      return { t: "d", d: text("d") };
    case "disconnected":
    case "error":
      return { t: o["t"], error: text("error") };
    default:
      return null;
  }
}

// After an unexpected close the console comes back with a new token, at
// most this many times in a row, waiting longer before each attempt.
export const MAX_RECONNECTS = 10;

// The wait before reconnection attempt n (1-based), in milliseconds.
export function reconnectDelay(n: number): number {
  return Math.min(2000 * 1.5 ** (n - 1), 30_000);
}
