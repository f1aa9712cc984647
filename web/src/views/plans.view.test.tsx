// @vitest-environment jsdom
import { screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { ok, renderAs, stubPanel } from "../test/panel";
import PlansView from "./plans";

describe("plans", () => {
  it("lets a reseller change only its own plans", async () => {
    const plan = (name: string) => ({
      name, type: "vm", description: "", cpu_cores: "1", cpu_clock: "100", memory: "1024", disk_quota: "10", disk_iops: "", disk_speed: "",
      bandwidth: "", port_speed: "", bw_throttle_enabled: false, bw_throttle_speed_mbps: null, bw_limit_mbps: null, bw_limit_bytes: null,
    });
    stubPanel({ "GET /api/v1/plans": [ok([plan("bob_small"), plan("bobby_x")])] });
    renderAs("reseller", "/settings/plans", [{ path: "/settings/plans", element: <PlansView /> }]);
    expect(await screen.findByTestId("plan-row-bobby_x")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Edit bob_small" })).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Edit bobby_x" })).toBeNull();
  });
});
