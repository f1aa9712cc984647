// @vitest-environment jsdom
import { screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it } from "vitest";
import { ok, refusal, renderAs, stubPanel } from "../test/panel";
import ContainerCreateView from "./container-create";
import ContainersView from "./containers";

const row = (id: number, name: string) => ({
  id, node_id: 1, node_hostname: "n1", user_id: 1, name, status: "running", ip_address: "10.0.0." + id, storage_pool: "default",
  image: "local:app:1", auto_update: false, created_at: 1765800000, cpu_usage: 3.5, ram_bytes: 1048576,
});

describe("container list", () => {
  it("deletes the chosen containers in one batch after naming them, and follows the task", async () => {
    const seen = stubPanel({
      "GET /api/v1/containers?limit=30&offset=0": [ok([row(1, "web"), row(2, "db"), row(3, "cache")]), ok([row(1, "web"), row(2, "db"), row(3, "cache")])],
      "POST /api/v1/containers/batch-action": [
        ok({ results: [{ name: "web", status: "ok", task_id: 7, post_status: "deleting" }, { name: "db", status: "failed", code: "container_not_found", message: "container not found" }] }),
      ],
    });
    const user = userEvent.setup();
    const router = renderAs("admin", "/containers", [{ path: "/containers", element: <ContainersView /> }]);
    await screen.findByTestId("container-row-web");
    await user.click(screen.getByRole("checkbox", { name: "Select web" }));
    await user.click(screen.getByRole("checkbox", { name: "Select db" }));
    await user.click(screen.getByRole("button", { name: "Delete" }));
    const dialog = await screen.findByRole("dialog", { name: "Delete 2 containers" });
    expect(within(dialog).getByText(/web, db/)).toBeTruthy();
    await user.click(within(dialog).getByRole("button", { name: "Delete" }));
    await waitFor(() => expect(router.state.location.search).toBe("?task=7"));
    const post = seen.find((s) => s.method === "POST");
    expect(JSON.parse(post?.body ?? "")).toEqual({ names: ["web", "db"], action: "delete" });
    // The refused one stays chosen and is named with the reason.
    const outcome = await screen.findByTestId("batch-outcome");
    expect(outcome.textContent).toContain("db: container not found");
    expect((screen.getByRole("checkbox", { name: "Select db" }) as HTMLInputElement).checked).toBe(true);
  });

  it("offers no batch choice and no creation to a plain user", async () => {
    stubPanel({ "GET /api/v1/containers?limit=30&offset=0": [ok([row(1, "web")])] });
    renderAs("user", "/containers", [{ path: "/containers", element: <ContainersView /> }]);
    await screen.findByTestId("container-row-web");
    expect(screen.queryByRole("checkbox")).toBeNull();
    expect(screen.queryByRole("link", { name: "New container" })).toBeNull();
  });
});

describe("container creation", () => {
  it("adds the volumes an inspection suggests and sends them with the form", async () => {
    const seen = stubPanel({
      "GET /api/v1/nodes?limit=200&offset=0": [refusal(403, "forbidden", "Admin only")],
      "GET /api/v1/containers/images?node_id=3": [ok([{ remote: "local", alias: "app:1", description: "", is_docker: true, full_spec: "local:app:1" }])],
      "GET /api/v1/containers/storage-pools?node_id=3": [ok(["default", "fast"])],
      "POST /api/v1/containers/inspect-image": [ok({ suggested_volumes: [{ name: "var-lib-app", path: "/var/lib/app", reason: "declared by the image" }] })],
      "POST /api/v1/containers/create": [refusal(409, "duplicate_name", "container name already in use"), { status: 201, body: { data: { container: null, task_id: 9 } } }],
    });
    const user = userEvent.setup();
    const router = renderAs("reseller", "/containers/new", [{ path: "/containers/new", element: <ContainerCreateView /> }]);
    await user.type(await screen.findByRole("textbox", { name: /Node ID/ }), "3");
    await user.type(screen.getByRole("textbox", { name: /^Name/ }), "Web");
    await user.type(screen.getByRole("textbox", { name: /^Image/ }), "local:app:1");
    await user.click(screen.getByRole("button", { name: "Create container" }));
    expect(await screen.findByText(/Lower-case letters, digits and dashes, starting/)).toBeTruthy();
    expect(seen.some((s) => s.url.endsWith("/create"))).toBe(false);

    await user.clear(screen.getByRole("textbox", { name: /^Name/ }));
    await user.type(screen.getByRole("textbox", { name: /^Name/ }), "web");
    await user.click(screen.getByRole("button", { name: "Inspect" }));
    expect((await screen.findByRole("textbox", { name: "Path of volume 1" }) as HTMLInputElement).value).toBe("/var/lib/app");
    await user.clear(screen.getByRole("textbox", { name: "Size of volume 1 in GiB" }));
    await user.type(screen.getByRole("textbox", { name: "Size of volume 1 in GiB" }), "2");
    await user.click(screen.getByRole("button", { name: "Create container" }));
    expect(await screen.findByText("container name already in use")).toBeTruthy();
    await user.click(screen.getByRole("button", { name: "Create container" }));
    await waitFor(() => expect(router.state.location.pathname + router.state.location.search).toBe("/containers/web?task=9"));

    const inspect = new URLSearchParams(seen.find((s) => s.url.endsWith("/inspect-image"))?.body);
    expect(Object.fromEntries(inspect)).toEqual({ node_id: "3", image: "local:app:1" });
    const form = new URLSearchParams(seen.filter((s) => s.url.endsWith("/create")).pop()?.body);
    expect(form.get("node_id")).toBe("3");
    expect(form.get("name")).toBe("web");
    expect(form.get("storage_pool")).toBe("");
    expect(form.has("user_id")).toBe(false);
    expect(JSON.parse(form.get("volumes") ?? "")).toEqual([{ name: "var-lib-app", container_path: "/var/lib/app", size_bytes: 2147483648 }]);
  });
});
