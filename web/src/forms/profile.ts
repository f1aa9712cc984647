// Checks of the profile and API-key forms, with the routes' own messages.

const utf8 = new TextEncoder();

export function profileEmailError(raw: string): string | null {
  const v = raw.trim();
  return v === "" || !v.includes("@") ? "Invalid email address" : null;
}

export interface PasswordForm {
  current: string;
  next: string;
  repeat: string;
}

export function passwordErrors(f: PasswordForm): Partial<Record<keyof PasswordForm, string>> {
  const e: Partial<Record<keyof PasswordForm, string>> = {};
  if (f.current === "") e.current = "Current password is required";
  if (utf8.encode(f.next).length < 8) e.next = "New password must be at least 8 characters";
  else if (f.repeat !== f.next) e.repeat = "The two passwords differ";
  return e;
}

export function codeError(raw: string): string | null {
  return raw === "" ? "Verification code is required" : null;
}

// The route's own messages for an empty proof.
export function turnOffProofError(kind: "password" | "code", raw: string): string | null {
  if (kind === "password") return raw === "" ? "Current password is required" : null;
  return raw.trim() === "" ? "Verification code is required" : null;
}

export interface ApiKeyForm {
  owner: string;
  ip: string;
  key: string;
  permissions: string;
}

export function apiKeyErrors(f: ApiKeyForm): Partial<Record<keyof ApiKeyForm, string>> {
  const e: Partial<Record<keyof ApiKeyForm, string>> = {};
  if (f.ip.trim() === "") e.ip = "Missing required fields";
  if (f.key.trim() === "") e.key = "Missing required fields";
  return e;
}

// The QR code comes as SVG text. It is put into the page only after it has
// been rebuilt from the few drawing elements a QR code needs, so nothing in
// it can run or load anything.
const SVG_NS = "http://www.w3.org/2000/svg";
const ELEMENTS = new Set(["svg", "g", "rect", "path", "polygon", "title", "desc"]);
const ATTRIBUTES = new Set([
  "width", "height", "viewBox", "x", "y", "d", "fill", "stroke", "stroke-width", "points", "transform",
  "shape-rendering", "fill-rule", "version", "preserveAspectRatio",
]);

export function safeQrSvg(text: string, doc: Document = document): SVGSVGElement | null {
  const parsed = new DOMParser().parseFromString(text, "image/svg+xml");
  const root = parsed.documentElement;
  if (root.localName !== "svg" || parsed.getElementsByTagName("parsererror").length > 0) return null;
  const copy = (src: Element): Element | null => {
    if (!ELEMENTS.has(src.localName)) return null;
    const out = doc.createElementNS(SVG_NS, src.localName);
    for (const a of Array.from(src.attributes)) {
      if (ATTRIBUTES.has(a.name) && !/url\s*\(|javascript:/i.test(a.value)) out.setAttribute(a.name, a.value);
    }
    for (const child of Array.from(src.childNodes)) {
      if (child.nodeType === 1) {
        const c = copy(child as Element);
        if (c) out.appendChild(c);
      } else if (child.nodeType === 3 && (src.localName === "title" || src.localName === "desc")) {
        out.appendChild(doc.createTextNode(child.textContent ?? ""));
      }
    }
    return out;
  };
  return copy(root) as SVGSVGElement | null;
}
