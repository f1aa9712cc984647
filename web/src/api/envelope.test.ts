import { describe, expect, it } from "vitest";
import { ApiError, parseEnvelope } from "./envelope";

const JSON_TYPE = "application/json";

describe("parseEnvelope", () => {
  it.each([
    ["data only", 200, '{"data":{"a":1}}\n', { data: { a: 1 } }],
    ["data and meta", 200, '{"data":[1,2],"meta":{"count":2,"total":9}}\n', { data: [1, 2], meta: { count: 2, total: 9 } }],
    ["null data", 200, '{"data":null}', { data: null }],
    ["no content", 204, "", { data: undefined }],
    ["escaped markup", 200, '{"data":"\\u003cb\\u003e \\u0026"}', { data: "<b> &" }],
  ])("reads a success: %s", (_name, status, body, want) => {
    expect(parseEnvelope(status, JSON_TYPE, body)).toEqual(want);
  });

  it.each([
    ["with details", 401, '{"error":{"code":"invalid_credentials","message":"Invalid username or password","details":{"captcha_required":true}}}', "invalid_credentials", "Invalid username or password", true],
    ["without details", 405, '{"error":{"code":"method_not_allowed","message":"Method not allowed"}}', "method_not_allowed", "Method not allowed", false],
    ["suspended", 403, '{"error":{"code":"account_suspended","message":"You have been logged out because your account is suspended. Reason: unpaid"}}', "account_suspended", "You have been logged out because your account is suspended. Reason: unpaid", false],
  ])("turns an error envelope into an ApiError: %s", (_name, status, body, code, message, captcha) => {
    try {
      parseEnvelope(status, JSON_TYPE, body);
      expect.unreachable();
    } catch (e) {
      expect(e).toBeInstanceOf(ApiError);
      const err = e as ApiError;
      expect([err.kind, err.status, err.code, err.message, err.captchaRequired]).toEqual(["api", status, code, message, captcha]);
    }
  });

  it.each([
    ["proxy page", 502, "text/html", "<html>Bad Gateway</html>", "http_502"],
    ["plain refusal", 403, "text/plain; charset=utf-8", "Forbidden\n", "http_403"],
    ["empty failure", 500, null, "", "http_500"],
    ["error object without message", 400, JSON_TYPE, '{"error":{"code":"x"}}', "http_400"],
    ["success without data", 200, JSON_TYPE, '{"ok":true}', "bad_response"],
    ["cut success body", 200, JSON_TYPE, '{"data":{"a"', "bad_response"],
  ])("never passes an unreadable answer on as data: %s", (_name, status, type, body, code) => {
    try {
      parseEnvelope(status, type, body);
      expect.unreachable();
    } catch (e) {
      expect(e).toBeInstanceOf(ApiError);
      expect((e as ApiError).kind).toBe("protocol");
      expect((e as ApiError).code).toBe(code);
      expect((e as ApiError).message).not.toContain("<html>");
    }
  });
});
