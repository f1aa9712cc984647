// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { apiKeyErrors, codeError, passwordErrors, profileEmailError, safeQrSvg } from "./profile";

describe("profile forms", () => {
  it.each([
    [" a@x.io ", null],
    ["@", null],
    ["", "Invalid email address"],
    ["   ", "Invalid email address"],
    ["ax.io", "Invalid email address"],
  ])("e-mail %j gives %j", (v, want) => {
    expect(profileEmailError(v)).toBe(want);
  });

  it("checks the password change in the route's order", () => {
    expect(passwordErrors({ current: "", next: "abc", repeat: "abc" })).toEqual({
      current: "Current password is required",
      next: "New password must be at least 8 characters",
    });
    // Bytes, not characters: four two-byte letters are enough.
    expect(passwordErrors({ current: "x", next: "пароль12", repeat: "пароль12" })).toEqual({});
    expect(passwordErrors({ current: "x", next: "1234567", repeat: "1234567" }).next).toBeDefined();
    expect(passwordErrors({ current: "x", next: "12345678", repeat: "12345679" })).toEqual({ repeat: "The two passwords differ" });
  });

  it("requires a code and an API key's address and text", () => {
    expect(codeError("")).toBe("Verification code is required");
    expect(codeError("123456")).toBeNull();
    expect(apiKeyErrors({ owner: "", ip: " ", key: "", permissions: "" })).toEqual({ ip: "Missing required fields", key: "Missing required fields" });
    expect(apiKeyErrors({ owner: "", ip: "*", key: "k", permissions: "" })).toEqual({});
  });
});

describe("QR code", () => {
  const qr = '<svg xmlns="http://www.w3.org/2000/svg" width="200" height="200" viewBox="0 0 25 25"><rect width="25" height="25" fill="#fff"/><path d="M0 0h7v7H0z" fill="#000"/></svg>';

  it("keeps the drawing", () => {
    const el = safeQrSvg(qr)!;
    expect(el.getAttribute("viewBox")).toBe("0 0 25 25");
    expect(el.querySelectorAll("rect")).toHaveLength(1);
    expect(el.querySelector("path")?.getAttribute("d")).toBe("M0 0h7v7H0z");
  });

  it("drops scripts, handlers, links and foreign content", () => {
    const bad =
      '<svg xmlns="http://www.w3.org/2000/svg" onload="alert(1)"><script>alert(2)</script><rect onclick="x()" fill="url(http://evil/)" width="1"/>' +
      '<foreignObject><div xmlns="http://www.w3.org/1999/xhtml">x</div></foreignObject><a href="javascript:y()"><path d="M0 0"/></a><image href="http://evil/x.png"/></svg>';
    const el = safeQrSvg(bad)!;
    const html = el.outerHTML;
    expect(html).not.toMatch(/script|onload|onclick|url\(|foreignObject|href|image|alert/);
    expect(el.querySelector("rect")?.getAttribute("width")).toBe("1");
  });

  it("refuses what is not an SVG document", () => {
    expect(safeQrSvg("<html><body>no</body></html>")).toBeNull();
    expect(safeQrSvg("<svg")).toBeNull();
  });
});
