// Cache keys, one family per route.
export const keys = {
  session: ["session"] as const,
  tasks: ["tasks"] as const,
  taskPage: (limit: number, offset: number) => ["tasks", "page", limit, offset] as const,
  taskLog: (id: number) => ["tasks", "log", id] as const,
  profile: ["profile"] as const,
  twoFactor: ["profile", "two-factor"] as const,
  apiKeys: ["api-access"] as const,
  users: ["users"] as const,
  userPage: (q: object) => ["users", "page", q] as const,
  user: (name: string) => ["users", "detail", name] as const,
  plans: ["plans"] as const,
  serverPools: ["server-pools"] as const,
  settings: ["settings"] as const,
  generalSettings: ["settings", "general"] as const,
  smtpSettings: ["settings", "smtp"] as const,
};
