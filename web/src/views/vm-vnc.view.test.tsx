// @vitest-environment jsdom
import { fireEvent, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { ok, renderAs, stubPanel } from "../test/panel";
import VmVncView from "./vm-vnc";

// The VNC client, played by the test: it draws a canvas into its target and
// records the keys that reach that canvas, as the real one does.
const { clients, FakeRFB } = vi.hoisted(() => {
  const clients: FakeRFB[] = [];
  class FakeRFB extends EventTarget {
    keys: string[] = [];
    canvas: HTMLCanvasElement;
    disconnected = false;
    scaleViewport = false;
    resizeSession = true;
    focusOnClick = false;
    background = "";
    sentPassword = "";
    constructor(
      readonly target: HTMLElement,
      readonly url: string,
      readonly options: { credentials?: { password?: string } },
    ) {
      super();
      this.canvas = document.createElement("canvas");
      this.canvas.tabIndex = -1;
      this.canvas.addEventListener("keydown", (e) => this.keys.push(e.key));
      target.appendChild(this.canvas);
      clients.push(this);
    }
    focus() {
      this.canvas.focus();
    }
    blur() {
      this.canvas.blur();
    }
    sendCredentials(c: { password?: string }) {
      this.sentPassword = c.password ?? "";
    }
    disconnect() {
      this.disconnected = true;
      this.canvas.remove();
    }
    fire(name: string, detail: unknown = {}) {
      this.dispatchEvent(new CustomEvent(name, { detail }));
    }
  }
  return { clients, FakeRFB };
});
vi.mock("@novnc/novnc", () => ({ default: FakeRFB }));

const routes = [{ path: "/vms/:name/vnc", element: <VmVncView /> }];

beforeEach(() => {
  clients.length = 0;
});

describe("a VM's screen", () => {
  it("reaches the display through the node's relay, takes the keyboard, and gives it back on the leave key", async () => {
    stubPanel({ "GET /api/v1/vms/web1/vnc": [ok({ node: "n1.example.test", port: 7, password: "s3cret" })] });
    renderAs("admin", "/vms/web1/vnc", routes);
    await waitFor(() => expect(clients).toHaveLength(1));
    const rfb = clients[0]!;
    // Display 7's WebSocket listener is port 7 + 5901.
    expect(rfb.url).toBe("wss://n1.example.test/vnc?port=5908");
    expect(rfb.options.credentials?.password).toBe("s3cret");
    rfb.fire("credentialsrequired");
    expect(rfb.sentPassword).toBe("s3cret");

    rfb.fire("connect");
    await screen.findByText("Connected");
    expect(rfb.canvas.tabIndex).toBe(0);
    expect(rfb.canvas.getAttribute("aria-label")).toBe("Screen of web1");
    expect(document.activeElement).toBe(rfb.canvas);

    fireEvent.keyDown(rfb.canvas, { key: "a", code: "KeyA" });
    fireEvent.keyDown(rfb.canvas, { key: "]", code: "BracketRight", ctrlKey: true });
    expect(rfb.keys).toEqual(["a"]);
    expect(document.activeElement?.getAttribute("href")).toBe("/vms/web1");
  });

  it("says why the display refused it, and connects anew when asked", async () => {
    stubPanel({ "GET /api/v1/vms/web1/vnc": [ok({ node: "n1", port: 2, password: "old" })] });
    renderAs("admin", "/vms/web1/vnc", routes);
    await waitFor(() => expect(clients).toHaveLength(1));
    clients[0]!.fire("securityfailure", { status: 1, reason: "Authentication failure" });
    clients[0]!.fire("disconnect", { clean: true });
    await screen.findByText("The console refused the password: Authentication failure");
    await userEvent.click(screen.getByRole("button", { name: "Reconnect" }));
    await waitFor(() => expect(clients).toHaveLength(2));
    expect(clients[0]!.disconnected).toBe(true);
    expect(await screen.findByText("Connecting…")).toBeTruthy();
  });

  it("offers no screen before the VM's first start", async () => {
    stubPanel({ "GET /api/v1/vms/web1/vnc": [ok({ node: "n1", port: 0, password: "" })] });
    renderAs("admin", "/vms/web1/vnc", routes);
    await screen.findByText("No screen yet");
    expect(clients).toHaveLength(0);
  });
});
