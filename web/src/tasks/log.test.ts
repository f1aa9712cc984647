import { describe, expect, it } from "vitest";
import { LogFollower, parseLine, splitLog, stageOf } from "./log";

const ESC = "\u001b";

describe("parseLine", () => {
  it.each([
    ["plain output", "Downloading image\n", [{ text: "Downloading image\n", tone: "plain" }]],
    ["standard error", `${ESC}[31mdisk full${ESC}[0m\n`, [{ text: "disk full", tone: "error" }, { text: "\n", tone: "plain" }]],
    ["mixed", `ok ${ESC}[94mblue${ESC}[0m end`, [{ text: "ok ", tone: "plain" }, { text: "blue", tone: "stage" }, { text: " end", tone: "plain" }]],
    ["cursor codes dropped", `50%${ESC}[2K${ESC}[1G done`, [{ text: "50% done", tone: "plain" }]],
    ["bare escape dropped", `a${ESC}b`, [{ text: "ab", tone: "plain" }]],
  ])("%s", (_n, line, want) => {
    expect(parseLine(line)).toEqual(want);
  });
});

describe("stageOf", () => {
  it("recognises the stage marker line", () => {
    expect(stageOf(`${ESC}[94mTavrinx${ESC}[0m> Creating disk vda\n`)).toBe("Creating disk vda");
    expect(stageOf(`${ESC}[94mTavrinx${ESC}[0m> Complete`)).toBe("Complete");
    expect(stageOf("Tavrinx> not a marker")).toBeNull();
    expect(stageOf(`${ESC}[31mTavrinx${ESC}[0m> red`)).toBeNull();
  });
});

describe("splitLog", () => {
  it("splits the log file into lines", () => {
    expect(splitLog("")).toEqual([]);
    expect(splitLog("a\nb\n")).toEqual(["a", "b"]);
    expect(splitLog("a\r\nb")).toEqual(["a", "b"]);
  });
});

describe("LogFollower", () => {
  it("shows each line once across the backlog replay of every re-opened stream", () => {
    const f = new LogFollower(splitLog("one\ntwo\n"));
    // First connection: the backlog replays one and two, then three is new.
    f.restart();
    expect(["one\n", "two\n", "three\n"].map((l) => f.accept(l))).toEqual([false, false, true]);
    // The stream is cut and re-opened: the whole backlog comes again.
    f.restart();
    expect(["one\n", "two\n", "three\n", "four\n"].map((l) => f.accept(l))).toEqual([false, false, false, true]);
    expect(f.all).toEqual(["one", "two", "three", "four"]);
  });

  it("takes a fresh read of the file without losing its place in the stream", () => {
    const f = new LogFollower();
    f.restart();
    f.accept("a\n");
    // The file was read after two more lines were written.
    f.reset(["a", "b", "c"]);
    expect(f.accept("b\n")).toBe(false);
    expect(f.accept("c\n")).toBe(false);
    expect(f.accept("d\n")).toBe(true);
    expect(f.all).toEqual(["a", "b", "c", "d"]);
  });
});
