// @vitest-environment jsdom
import { screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { ok, renderAs, stubPanel, type Reply } from "../test/panel";
import ContainerConsoleView from "./container-console";

// The terminal library draws on a canvas jsdom lacks; the test keeps what
// it is given to write.
const { written } = vi.hoisted(() => ({ written: [] as string[] }));
vi.mock("@xterm/xterm", () => ({
  Terminal: class {
    cols = 80;
    rows = 24;
    open() {}
    write(text: string) {
      written.push(text);
    }
    reset() {}
    focus() {}
    dispose() {}
    loadAddon() {}
    attachCustomKeyEventHandler() {}
    onData() {
      return { dispose() {} };
    }
    onBinary() {
      return { dispose() {} };
    }
    onResize() {
      return { dispose() {} };
    }
  },
}));
vi.mock("@xterm/addon-fit", () => ({ FitAddon: class { fit() {} } }));

// The panel's console socket, played by the test.
const { sockets, FakeSocket } = vi.hoisted(() => {
  const sockets: FakeSocket[] = [];
  class FakeSocket extends EventTarget {
    readyState = 0;
    constructor(readonly url: string) {
      super();
      sockets.push(this);
    }
    send() {}
    close() {
      this.readyState = 3;
    }
    serverSends(m: object) {
      this.dispatchEvent(new MessageEvent("message", { data: JSON.stringify(m) }));
    }
    serverCloses() {
      this.readyState = 3;
      this.dispatchEvent(new Event("close"));
    }
  }
  return { sockets, FakeSocket };
});

const routes = [{ path: "/containers/:name/console", element: <ContainerConsoleView /> }];
const TOKEN = "GET /api/v1/containers/web1/console-token";

beforeEach(() => {
  sockets.length = 0;
  written.length = 0;
  vi.stubGlobal("WebSocket", FakeSocket);
});

async function stateBar() {
  const bar = await screen.findByTestId("console-state");
  return bar;
}

describe("a container's console", () => {
  it("shows the shell's output once the panel has reached it", async () => {
    stubPanel({ [TOKEN]: [ok({ token: "t1" })] });
    renderAs("admin", "/containers/web1/console", routes);
    await waitFor(() => expect(sockets).toHaveLength(1));
    expect(sockets[0]!.url).toMatch(/\/pty-container\?auth=t1$/);
    sockets[0]!.serverSends({ t: "connected" });
    sockets[0]!.serverSends({ t: "d", d: "root@web1:~# " });
    await waitFor(async () => expect((await stateBar()).textContent).toBe("Connected"));
    expect(written).toEqual(["root@web1:~# "]);
  });

  // Each way the console cannot be reached says why above the terminal.
  const unreachable: { what: string; token: Reply; socket?: object; says: RegExp }[] = [
    {
      what: "the gateway answers 502 for the token",
      token: { status: 502, body: "<html>Bad Gateway</html>" },
      says: /not answering/,
    },
    {
      what: "the panel cannot reach the node's container manager",
      token: ok({ token: "t1" }),
      socket: { t: "error", error: "incusd unreachable: connection refused" },
      says: /incusd unreachable: connection refused/,
    },
  ];
  it.each(unreachable)("says so when $what", async ({ token, socket, says }) => {
    stubPanel({ [TOKEN]: [token] });
    renderAs("admin", "/containers/web1/console", routes);
    if (socket) {
      await waitFor(() => expect(sockets).toHaveLength(1));
      sockets[0]!.serverSends(socket);
      sockets[0]!.serverCloses();
    }
    await waitFor(async () => expect((await stateBar()).textContent).toMatch(says));
    const bar = await stateBar();
    expect(bar.getAttribute("data-state")).toBe("waiting");
    expect(screen.getByRole("button", { name: "Reconnect" })).toBeTruthy();
  });
});
