import type { Level, UserSummary } from "./types";

// The role an account acts in. Administrators have level "admin"; any other
// account whose can_create_resources flag is set acts as a reseller; a VM's
// own login has level "vm"; everyone else is a plain user.
export function roleOf(user: Pick<UserSummary, "level" | "can_create_resources">): Level {
  if (user.level === "admin") return "admin";
  if (user.level === "vm") return "vm";
  if (user.can_create_resources) return "reseller";
  return "user";
}

// Only administrators and resellers may open the task stream; the others
// follow their tasks through the task routes.
export function canFollowTaskStream(role: Level): boolean {
  return role === "admin" || role === "reseller";
}

export const ROLE_LABEL: Record<Level, string> = {
  admin: "Administrator",
  reseller: "Reseller",
  user: "User",
  vm: "VM login",
};
