// @vitest-environment jsdom
import { act, render, screen } from "@testing-library/react";
import { createMemoryRouter, RouterProvider } from "react-router";
import { describe, expect, it } from "vitest";
import { useLatestSearchParams } from "./search-params";

function Filters() {
  const [params, update] = useLatestSearchParams();
  const set = (k: string, v: string) =>
    update((cur) => {
      if (v === "") cur.delete(k);
      else cur.set(k, v);
      return cur;
    });
  return (
    <>
      <output data-testid="address">{params.toString()}</output>
      {/* Both changes in one handler: the second runs before the first rendered. */}
      <button onClick={() => (set("status", ""), set("q", "uma"))}>any state, then search</button>
      <button onClick={() => set("page", "2")}>next page</button>
    </>
  );
}

function renderAt(path: string) {
  const router = createMemoryRouter([{ path: "/vms", element: <Filters /> }], { initialEntries: [path] });
  render(<RouterProvider router={router} />);
  return router;
}

describe("search params that change twice before a render", () => {
  it("keeps both changes", async () => {
    const router = renderAt("/vms?status=stopped&sort=name");
    await act(async () => screen.getByText("any state, then search").click());
    expect(router.state.location.search).toBe("?sort=name&q=uma");
    expect(screen.getByTestId("address").textContent).toBe("sort=name&q=uma");
  });

  it("builds on the rendered address again once it changed elsewhere", async () => {
    const router = renderAt("/vms?status=stopped");
    await act(async () => screen.getByText("any state, then search").click());
    // The browser's back button: the page renders with the old address, and
    // the next change must start from it, not from what was asked before.
    await act(async () => router.navigate(-1));
    await act(async () => router.navigate("/vms?status=running"));
    await act(async () => screen.getByText("next page").click());
    expect(router.state.location.search).toBe("?status=running&page=2");
  });
});
