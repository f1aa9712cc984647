import { LayoutDashboard, ListChecks, type LucideIcon } from "lucide-react";
import type { Level } from "../api/types";

export interface NavEntry {
  path: string;
  label: string;
  icon: LucideIcon;
  // Roles that may use the view; an account never sees the others.
  roles: readonly Level[];
}

const EVERYONE: readonly Level[] = ["admin", "reseller", "user", "vm"];

// One entry per view of the application, in the order of the navigation.
export const NAV: readonly NavEntry[] = [
  { path: "/", label: "Dashboard", icon: LayoutDashboard, roles: EVERYONE },
  { path: "/tasks", label: "Tasks", icon: ListChecks, roles: EVERYONE },
];

export function navFor(role: Level): NavEntry[] {
  return NAV.filter((e) => e.roles.includes(role));
}

export function isActive(entry: NavEntry, pathname: string): boolean {
  if (entry.path === "/") return pathname === "/";
  return pathname === entry.path || pathname.startsWith(entry.path + "/");
}
