// @vitest-environment jsdom
import { screen } from "@testing-library/react";
import { matchRoutes, useLocation, type RouteObject } from "react-router";
import { describe, expect, it } from "vitest";
import { renderAs } from "../test/panel";
import { oldPaths, routes } from "./App";

function Here() {
  const { pathname, search, hash } = useLocation();
  return <p>at {pathname + search + hash}</p>;
}

const views = ["/vms/:name", "/nodes/:host", "/users/:name"].map((path) => ({ path, element: <Here /> }));

describe("the panel's earlier page addresses", () => {
  it.each([
    ["/vm/web1", "/vms/web1"],
    ["/vm/web1?tab=disks#graphs", "/vms/web1?tab=disks#graphs"],
    ["/node/n1.example.test", "/nodes/n1.example.test"],
    ["/user/alice?x=1", "/users/alice?x=1"],
    ["/user/a%20b", "/users/a%20b"],
  ])("%s opens %s", async (from, to) => {
    renderAs("admin", from, [...oldPaths, ...views]);
    expect(await screen.findByText(`at ${to}`)).toBeTruthy();
  });

  // Which route of the application takes each address: the old ones reach
  // their move, the current ones and what names nothing are left as they were.
  it.each([
    ["/vm/web1", "vm/:name"],
    ["/node/n1", "node/:name"],
    ["/user/alice", "user/:name"],
    ["/vm/create", "vm/create"],
    ["/node/add", "node/add"],
    ["/vms/web1", "vms/:name"],
    ["/vm/", "*"],
    ["/vm/web1/disks", "*"],
    ["/user/", "*"],
    ["/users/alice/x", "*"],
  ])("%s goes to the route %s", (path, want) => {
    expect(matchRoutes(routes as RouteObject[], path)?.at(-1)?.route.path).toBe(want);
  });
});
