// A terminal on a console socket: xterm.js fitted to its box, the socket's
// state above it, and a key that leaves it. Used by every console of the
// application; the caller only says how a socket is opened.

import "@xterm/xterm/css/xterm.css";
import { FitAddon } from "@xterm/addon-fit";
import { Terminal as XTerm } from "@xterm/xterm";
import { useEffect, useRef, useState } from "react";
import { ConsoleConnection, type ConsoleState, type OpenSocket } from "./connection";
import { ConsoleBar } from "./ConsoleBar";
import { isLeaveKey } from "./leave";
import { MAX_RECONNECTS } from "./protocol";
import classes from "./console.module.css";

export interface TerminalProps {
  // Opens a new socket for the console, with a fresh token each time.
  open: OpenSocket;
  // The terminal's accessible name ("Serial console of web1").
  label: string;
  // Called when the leave key is pressed: the caller moves focus out.
  onLeave: () => void;
}

// Every colour a program may write in reads against the dark background
// (the usual palette's blues and dark grey do not).
const THEME = {
  background: "#141517",
  foreground: "#e9ecef",
  cursor: "#e9ecef",
  black: "#495057",
  red: "#ff6b6b",
  green: "#69db7c",
  yellow: "#ffd43b",
  blue: "#74c0fc",
  magenta: "#e599f7",
  cyan: "#66d9e8",
  white: "#dee2e6",
  brightBlack: "#9aa0a6",
  brightRed: "#ff8787",
  brightGreen: "#8ce99a",
  brightYellow: "#ffe066",
  brightBlue: "#a5d8ff",
  brightMagenta: "#eebefa",
  brightCyan: "#99e9f2",
  brightWhite: "#f8f9fa",
};

export function stateText(s: ConsoleState): string {
  switch (s.kind) {
    case "connecting":
      return "Connecting…";
    case "connected":
      return "Connected";
    case "waiting":
      return `${s.lastError} Reconnecting in ${Math.ceil(s.ms / 1000)} s (attempt ${s.attempt} of ${MAX_RECONNECTS}).`;
    case "ended":
      return s.message;
    case "failed":
      return s.message;
  }
}

export function Terminal({ open, label, onLeave }: TerminalProps) {
  const box = useRef<HTMLDivElement>(null);
  const conn = useRef<ConsoleConnection | null>(null);
  const [state, setState] = useState<ConsoleState>({ kind: "connecting" });
  // The latest callbacks, so a new function from the caller's render does
  // not tear the terminal down.
  const openRef = useRef(open);
  const leaveRef = useRef(onLeave);
  openRef.current = open;
  leaveRef.current = onLeave;

  useEffect(() => {
    const el = box.current;
    if (!el) return;
    const term = new XTerm({
      cursorBlink: true,
      fontFamily: "ui-monospace, SFMono-Regular, Menlo, Consolas, monospace",
      fontSize: 14,
      scrollback: 5000,
      theme: THEME,
    });
    const fit = new FitAddon();
    term.loadAddon(fit);
    term.open(el);
    term.attachCustomKeyEventHandler((e) => {
      if (!isLeaveKey(e)) return true;
      e.preventDefault();
      leaveRef.current();
      return false;
    });
    const safeFit = () => {
      try {
        fit.fit();
      } catch {
        // a box without size (hidden) has nothing to fit to
      }
    };
    safeFit();
    const c = new ConsoleConnection(() => openRef.current(), {
      output: (text) => term.write(text),
      state: (s) => {
        if (s.kind === "connected" && s.again) term.reset();
        setState(s);
      },
      size: () => ({ cols: term.cols, rows: term.rows }),
    });
    conn.current = c;
    const data = term.onData((d) => c.input(d));
    const binary = term.onBinary((d) => c.binaryInput(d));
    const resized = term.onResize(({ cols, rows }) => c.resize(cols, rows));
    const watch = new ResizeObserver(safeFit);
    watch.observe(el);
    c.start();
    term.focus();
    return () => {
      watch.disconnect();
      data.dispose();
      binary.dispose();
      resized.dispose();
      c.close();
      conn.current = null;
      term.dispose();
    };
  }, []);

  const stuck = state.kind === "failed" || state.kind === "ended" || state.kind === "waiting";
  return (
    <div className={classes.console}>
      <ConsoleBar state={state.kind} text={stateText(state)} failed={state.kind === "failed"} what="terminal" onReconnect={stuck ? () => conn.current?.retry() : undefined} />
      <div ref={box} className={classes.screen} role="group" aria-label={label} data-testid="terminal" />
    </div>
  );
}
