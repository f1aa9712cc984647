import { describe, expect, it } from "vitest";
import { binaryInputMessage, inputMessage, parseServerMessage, reconnectDelay, resizeMessage } from "./protocol";

const sent = (frame: string) => {
  const m = JSON.parse(frame) as { t: string; d: string };
  return { t: m.t, bytes: Array.from(atob(m.d), (c) => c.charCodeAt(0)) };
};

describe("console messages", () => {
  it.each([
    ["plain text", "ls\r", [0x6c, 0x73, 0x0d]],
    // A character outside Latin-1 must reach the shell as its UTF-8 bytes;
    // btoa alone would throw on it.
    ["text beyond Latin-1", "é€", [0xc3, 0xa9, 0xe2, 0x82, 0xac]],
    ["control keys", "\x1b[A\x03", [0x1b, 0x5b, 0x41, 0x03]],
  ])("keystrokes go as Base64 of their UTF-8 bytes: %s", (_, text, bytes) => {
    expect(sent(inputMessage(text))).toEqual({ t: "d", bytes });
  });

  it("binary keystrokes keep their bytes as they are", () => {
    expect(sent(binaryInputMessage("\x80\xff")).bytes).toEqual([0x80, 0xff]);
  });

  it("a resize names columns and rows", () => {
    expect(JSON.parse(resizeMessage(132, 43))).toEqual({ t: "resize", cols: 132, rows: 43 });
  });

  it.each([
    ['{"t":"connected"}', { t: "connected" }],
    ['{"t":"d","d":"hello\\r\\n"}', { t: "d", d: "hello\r\n" }],
    ['{"t":"ping"}', { t: "ping" }],
    ['{"t":"disconnected","error":"Shell session ended"}', { t: "disconnected", error: "Shell session ended" }],
    ['{"t":"error","error":"SSH connection failed: refused"}', { t: "error", error: "SSH connection failed: refused" }],
    // The server leaves out empty texts.
    ['{"t":"d"}', { t: "d", d: "" }],
    ['{"t":"future"}', null],
    ["not json", null],
    ["null", null],
    ['"d"', null],
  ])("reads %s", (frame, want) => {
    expect(parseServerMessage(frame)).toEqual(want);
  });

  it("a binary frame is not a message", () => {
    expect(parseServerMessage(new ArrayBuffer(3))).toBeNull();
  });

  it("reconnection waits 2 s, then half as long again each time, at most 30 s", () => {
    expect([1, 2, 3, 4, 7, 8, 10].map(reconnectDelay)).toEqual([2000, 3000, 4500, 6750, 22781.25, 30000, 30000]);
  });
});
