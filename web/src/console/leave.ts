// The consoles take every key a guest or shell may need, Tab and Escape
// included; this one combination takes the keyboard back to the page.
export const LEAVE_KEYS = "Ctrl+]";

export function isLeaveKey(e: KeyboardEvent): boolean {
  return e.type === "keydown" && e.ctrlKey && !e.altKey && !e.metaKey && (e.key === "]" || e.code === "BracketRight");
}
