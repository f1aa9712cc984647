// A VM's graphical console: the VNC client drawing into a box fitted to the
// page, its state above it, and a key that leaves it.

import RFB from "@novnc/novnc";
import { useEffect, useRef, useState } from "react";
import { ConsoleBar } from "./ConsoleBar";
import { isLeaveKey } from "./leave";
import classes from "./console.module.css";

export interface VncConsoleProps {
  // The WebSocket address of the VM's VNC listener, and its password.
  url: string;
  password: string;
  // The screen's accessible name ("Screen of web1").
  label: string;
  // Called when the leave key is pressed: the caller moves focus out.
  onLeave: () => void;
}

type VncState = { kind: "connecting" } | { kind: "connected" } | { kind: "closed"; message: string };

function stateText(s: VncState): string {
  if (s.kind === "connecting") return "Connecting…";
  if (s.kind === "connected") return "Connected";
  return s.message;
}

export function VncConsole({ url, password, label, onLeave }: VncConsoleProps) {
  const box = useRef<HTMLDivElement>(null);
  const [state, setState] = useState<VncState>({ kind: "connecting" });
  // A new value starts a new connection (the Reconnect button).
  const [round, setRound] = useState(0);
  const leaveRef = useRef(onLeave);
  leaveRef.current = onLeave;

  useEffect(() => {
    const el = box.current;
    if (!el) return;
    setState({ kind: "connecting" });
    let refused = "";
    const rfb = new RFB(el, url, { credentials: { password } });
    rfb.scaleViewport = true;
    rfb.resizeSession = false;
    rfb.focusOnClick = true;
    rfb.background = "#000";
    // The client's canvas takes the keys; this listener comes first, so the
    // leave key never reaches the guest.
    const leave = (e: KeyboardEvent) => {
      if (!isLeaveKey(e)) return;
      e.preventDefault();
      e.stopPropagation();
      rfb.blur();
      leaveRef.current();
    };
    el.addEventListener("keydown", leave, true);
    const onConnect = () => {
      // Reachable with Tab as well as by a click.
      const canvas = el.querySelector("canvas");
      if (canvas) {
        canvas.tabIndex = 0;
        canvas.setAttribute("aria-label", label);
        canvas.setAttribute("role", "img");
      }
      setState({ kind: "connected" });
      rfb.focus();
    };
    const onDisconnect = (e: Event) => {
      const clean = (e as CustomEvent<{ clean: boolean }>).detail?.clean;
      setState({ kind: "closed", message: refused || (clean ? "The console was closed." : "The connection to the console was lost.") });
    };
    const onSecurity = (e: Event) => {
      const reason = (e as CustomEvent<{ reason?: string }>).detail?.reason;
      refused = reason ? `The console refused the password: ${reason}` : "The console refused the password.";
    };
    const onCredentials = () => rfb.sendCredentials({ password });
    rfb.addEventListener("connect", onConnect);
    rfb.addEventListener("disconnect", onDisconnect);
    rfb.addEventListener("securityfailure", onSecurity);
    rfb.addEventListener("credentialsrequired", onCredentials);
    return () => {
      el.removeEventListener("keydown", leave, true);
      rfb.removeEventListener("connect", onConnect);
      rfb.removeEventListener("disconnect", onDisconnect);
      rfb.removeEventListener("securityfailure", onSecurity);
      rfb.removeEventListener("credentialsrequired", onCredentials);
      rfb.disconnect();
    };
  }, [url, password, label, round]);

  return (
    <div className={classes.console}>
      <ConsoleBar state={state.kind} text={stateText(state)} failed={state.kind === "closed"} what="screen" onReconnect={state.kind === "closed" ? () => setRound((n) => n + 1) : undefined} />
      <div ref={box} className={`${classes.screen} ${classes.vnc}`} data-testid="vnc-screen" />
    </div>
  );
}
