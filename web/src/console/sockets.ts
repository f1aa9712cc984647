import { api } from "../api/client";
import { containers } from "../api/containers";

// The panel's console socket for a path ("/pty"), on the page's own host.
export function consoleSocketURL(path: string, token: string, loc: Pick<Location, "protocol" | "host"> = window.location): string {
  const scheme = loc.protocol === "https:" ? "wss:" : "ws:";
  return `${scheme}//${loc.host}${path}?auth=${encodeURIComponent(token)}`;
}

// The serial console of a VM: each socket with a token of its own.
export async function openVmConsole(name: string): Promise<WebSocket> {
  const token = await api.vmConsoleToken(name);
  return new WebSocket(consoleSocketURL("/pty", token));
}

// The node's relay to the VNC WebSocket listener of display n, which QEMU
// serves on port n + 5901.
export function vncURL(node: string, display: number): string {
  return `wss://${node}/vnc?port=${display + 5901}`;
}

// A login shell inside a running container: each socket with a token of
// its own.
export async function openContainerConsole(name: string): Promise<WebSocket> {
  const token = await containers.consoleToken(name);
  return new WebSocket(consoleSocketURL("/pty-container", token));
}
