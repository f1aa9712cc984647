// Checks of the address pool forms, with the routes' own messages.

export interface IPv6PoolForm {
  base: string;
  cidr: string;
  assignments: string;
  servers: string;
}

function int(raw: string): number {
  const v = raw.trim();
  return /^[+-]?\d+$/.test(v) ? Number(v) : 0;
}

export function ipv6PoolError(f: IPv6PoolForm): string | null {
  const cidr = int(f.cidr);
  const size = int(f.assignments);
  if (f.base === "" || cidr === 0 || size === 0) return "Missing required fields";
  if (cidr < 32 || cidr > 128) return "CIDR must be between 32 and 128";
  if (size < cidr || size > 128) return "Assignment size must be between pool CIDR and 128";
  return null;
}

// What the add route will try: the items of the list (split at commas and
// line breaks, trimmed) that are plain dotted-quad addresses other than
// 0.0.0.0, loopback and multicast. The route skips the rest without a word,
// so the form names them before sending.
export function splitAddresses(text: string): { usable: string[]; skipped: string[] } {
  const usable: string[] = [];
  const skipped: string[] = [];
  for (const raw of text.replace(/\r\n|\r|\n/g, ",").split(",")) {
    const item = raw.trim();
    if (item === "") continue;
    if (assignable(item)) usable.push(item);
    else skipped.push(item);
  }
  return { usable, skipped };
}

export function assignable(ip: string): boolean {
  const parts = ip.split(".");
  if (parts.length !== 4) return false;
  const n = parts.map((p) => (/^(0|[1-9]\d{0,2})$/.test(p) ? Number(p) : -1));
  if (n.some((x) => x < 0 || x > 255)) return false;
  if (n.every((x) => x === 0)) return false;
  if (n[0] === 127) return false;
  if (n[0]! >= 224 && n[0]! <= 239) return false;
  return true;
}

// The fields of the pool form that changed, as the update route wants them:
// an unchanged field is left out, a field cleared is sent as "".
export function changedFields<T extends Record<string, string>>(before: T, after: T): Partial<T> {
  const out: Partial<T> = {};
  for (const k of Object.keys(after) as (keyof T)[]) if (after[k] !== before[k]) out[k] = after[k];
  return out;
}
