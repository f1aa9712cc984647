// Task log lines as the runner stores them: standard output as text plus a
// newline; standard error wrapped in ESC "[31m" ... ESC "[0m"; stage markers
// as ESC "[94m" "Tavrinx" ESC "[0m" "> " and the stage name.

export interface Segment {
  text: string;
  tone: "plain" | "error" | "stage" | "dim";
}

const ESC = "\u001b";
const SGR = /\u001b\[([0-9;]*)m/g;

export function splitLog(content: string): string[] {
  if (content === "") return [];
  const lines = content.split("\n");
  if (lines[lines.length - 1] === "") lines.pop();
  return lines.map((l) => l.replace(/\r$/, ""));
}

export function stripNewline(line: string): string {
  return line.endsWith("\n") ? line.slice(0, -1) : line;
}

function toneOf(codes: string, current: Segment["tone"]): Segment["tone"] {
  let tone = current;
  for (const c of codes === "" ? ["0"] : codes.split(";")) {
    const n = Number(c);
    if (n === 0 || n === 39) tone = "plain";
    else if (n === 31 || n === 91) tone = "error";
    else if (n === 34 || n === 94 || n === 36 || n === 96) tone = "stage";
    else if (n === 2 || n === 90) tone = "dim";
  }
  return tone;
}

// Colour codes become tones; any other escape sequence is dropped so that
// nothing unreadable reaches the page.
export function parseLine(line: string): Segment[] {
  const out: Segment[] = [];
  let tone: Segment["tone"] = "plain";
  let last = 0;
  const push = (text: string) => {
    const clean = text.replace(/\u001b\[[0-9;?]*[A-Za-z]/g, "").replaceAll(ESC, "");
    if (clean === "") return;
    const prev = out[out.length - 1];
    if (prev && prev.tone === tone) prev.text += clean;
    else out.push({ text: clean, tone });
  };
  for (const m of line.matchAll(SGR)) {
    push(line.slice(last, m.index));
    tone = toneOf(m[1] ?? "", tone);
    last = m.index + m[0].length;
  }
  push(line.slice(last));
  return out;
}

// The stage name when the line is a stage marker, else null.
export function stageOf(line: string): string | null {
  const m = /^\u001b\[94mTavrinx\u001b\[0m> (.*)$/.exec(stripNewline(line));
  return m ? (m[1] ?? "") : null;
}

// Merges a followed stream into the lines already shown. A watch replays the
// task's whole backlog first and then every new line, and every re-opened
// stream replays it again; the backlog and the log file hold the same lines
// in the same order, so the n-th line of a connection is new only when more
// than n lines are already shown.
export class LogFollower {
  private lines: string[];
  private seen = 0;

  constructor(initial: string[] = []) {
    this.lines = [...initial];
  }

  get all(): readonly string[] {
    return this.lines;
  }

  // A new connection starts its replay from the first line.
  restart(): void {
    this.seen = 0;
  }

  // Replaces the shown lines with a fresh read of the log file, keeping the
  // position of the current connection.
  reset(lines: string[]): void {
    this.lines = [...lines];
  }

  accept(line: string): boolean {
    this.seen++;
    if (this.seen <= this.lines.length) return false;
    this.lines.push(stripNewline(line));
    return true;
  }
}
