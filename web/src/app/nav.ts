import { Archive, Box, Disc, HardDrive, Layers, LayoutDashboard, ListChecks, Network, ScrollText, Server, Settings, UserRound, Users, type LucideIcon } from "lucide-react";
import type { Level } from "../api/types";

export interface NavEntry {
  path: string;
  label: string;
  icon: LucideIcon;
  // Roles that may use the view; an account never sees the others.
  roles: readonly Level[];
}

const EVERYONE: readonly Level[] = ["admin", "reseller", "user", "vm"];
const MANAGERS: readonly Level[] = ["admin", "reseller"];

// One entry per view of the application, in the order of the navigation.
export const NAV: readonly NavEntry[] = [
  { path: "/", label: "Dashboard", icon: LayoutDashboard, roles: EVERYONE },
  { path: "/vms", label: "VMs", icon: HardDrive, roles: EVERYONE },
  { path: "/containers", label: "Containers", icon: Box, roles: ["admin", "reseller", "user"] },
  { path: "/tasks", label: "Tasks", icon: ListChecks, roles: EVERYONE },
  { path: "/users", label: "Users", icon: Users, roles: MANAGERS },
  { path: "/nodes", label: "Nodes", icon: Server, roles: ["admin"] },
  { path: "/isos", label: "ISO library", icon: Disc, roles: MANAGERS },
  { path: "/backups", label: "Backups", icon: Archive, roles: ["admin"] },
  { path: "/templates", label: "Templates", icon: Layers, roles: ["admin"] },
  { path: "/syslog", label: "Syslog", icon: ScrollText, roles: ["admin"] },
  { path: "/ip-pools", label: "IP pools", icon: Network, roles: ["admin"] },
  { path: "/settings", label: "Settings", icon: Settings, roles: MANAGERS },
  { path: "/profile", label: "Profile", icon: UserRound, roles: EVERYONE },
];

// Pages below a navigation entry that some of its roles may not open.
export const SUBVIEWS: readonly { path: string; roles: readonly Level[] }[] = [
  { path: "/vms/new", roles: MANAGERS },
  { path: "/containers/new", roles: MANAGERS },
  { path: "/containers/registries", roles: MANAGERS },
  { path: "/settings/general", roles: ["admin"] },
  { path: "/settings/smtp", roles: ["admin"] },
  { path: "/settings/plans", roles: MANAGERS },
  { path: "/settings/server-pools", roles: MANAGERS },
  { path: "/settings/logs", roles: ["admin"] },
  // Every account may list its own keys (reached from the profile).
  { path: "/settings/api-access", roles: EVERYONE },
];

export function mayOpen(path: string, role: Level): boolean {
  const entry = SUBVIEWS.find((e) => e.path === path) ?? NAV.find((e) => e.path === path);
  return entry !== undefined && entry.roles.includes(role);
}

export function navFor(role: Level): NavEntry[] {
  return NAV.filter((e) => e.roles.includes(role));
}

// The panel's own page addresses of two views that live below another entry.
const ALIASES: Readonly<Record<string, string>> = { "/vm/create": "/vms/new", "/node/add": "/nodes" };

export function isActive(entry: NavEntry, pathname: string): boolean {
  pathname = ALIASES[pathname] ?? pathname;
  if (entry.path === "/") return pathname === "/";
  return pathname === entry.path || pathname.startsWith(entry.path + "/");
}
