// The REST API's envelope. Every API answer is JSON ("data" and an optional
// "meta" on success; "error" with "code", "message" and optional "details" on
// failure) or a 204 without body. Anything else (a proxy's HTML page, a cut
// body, no answer at all) is turned into an ApiError here, so that views only
// ever see the two shapes below.

export interface Meta {
  count?: number;
  total?: number;
}

export interface Success<T> {
  data: T;
  meta?: Meta;
}

export type ErrorKind = "api" | "network" | "protocol";

export class ApiError extends Error {
  readonly status: number;
  readonly code: string;
  readonly details: unknown;
  readonly kind: ErrorKind;

  constructor(kind: ErrorKind, status: number, code: string, message: string, details?: unknown) {
    super(message);
    this.name = "ApiError";
    this.kind = kind;
    this.status = status;
    this.code = code;
    this.details = details;
  }

  // The routes put {"captcha_required": true} into details when the next
  // login attempt must carry a captcha.
  get captchaRequired(): boolean {
    const d = this.details;
    return typeof d === "object" && d !== null && (d as Record<string, unknown>)["captcha_required"] === true;
  }
}

export const NETWORK_MESSAGE = "The panel cannot be reached. Check your connection and try again.";

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

function fallbackMessage(status: number): string {
  if (status === 502 || status === 503 || status === 504) return "The panel is not answering right now. Try again in a moment.";
  if (status === 401) return "Authentication required";
  if (status === 403) return "You are not allowed to do this.";
  if (status === 404) return "Not found";
  return `The panel answered with status ${status}.`;
}

// Reads one envelope answer. A 204 (or any empty success) gives data
// undefined; the caller's type says whether that is expected.
export function parseEnvelope<T>(status: number, contentType: string | null, body: string): Success<T> {
  const ok = status >= 200 && status < 300;
  if (body.trim() === "") {
    if (ok) return { data: undefined as T };
    throw new ApiError("protocol", status, `http_${status}`, fallbackMessage(status));
  }
  let parsed: unknown;
  const looksJSON = (contentType ?? "").toLowerCase().includes("json") || /^\s*[{[]/.test(body);
  if (looksJSON) {
    try {
      parsed = JSON.parse(body);
    } catch {
      parsed = undefined;
    }
  }
  if (!ok) {
    const err = isObject(parsed) ? parsed["error"] : undefined;
    if (isObject(err) && typeof err["code"] === "string" && typeof err["message"] === "string") {
      throw new ApiError("api", status, err["code"], err["message"], err["details"]);
    }
    throw new ApiError("protocol", status, `http_${status}`, fallbackMessage(status));
  }
  if (!isObject(parsed) || !("data" in parsed)) {
    throw new ApiError("protocol", status, "bad_response", "The panel sent an answer this page cannot read. Reload the page.");
  }
  const out: Success<T> = { data: parsed["data"] as T };
  if (isObject(parsed["meta"])) out.meta = parsed["meta"] as Meta;
  return out;
}

// A short, human text for any thrown value, for error states and toasts.
export function errorMessage(e: unknown): string {
  if (e instanceof ApiError) return e.message;
  if (e instanceof Error && e.message) return e.message;
  return "Something went wrong.";
}
