import { describe, expect, it } from "vitest";
import { userListQuery } from "./users";

describe("user list address", () => {
  it("turns the address into the route's query, taking only values the route accepts", () => {
    expect(userListQuery(new URLSearchParams("page=3&limit=25&level=admin&status=suspended&q=bo"))).toEqual({
      limit: 25,
      offset: 50,
      page: 3,
      level: "admin",
      status: "suspended",
      q: "bo",
    });
    // The route refuses level=user and status=Active: the list falls back to no filter.
    expect(userListQuery(new URLSearchParams("page=-1&limit=7&level=user&status=Active"))).toEqual({
      limit: 50,
      offset: 0,
      page: 1,
      level: "",
      status: "",
      q: "",
    });
  });
});
