// Cache keys, one family per route.
export const keys = {
  session: ["session"] as const,
  tasks: ["tasks"] as const,
  taskPage: (limit: number, offset: number) => ["tasks", "page", limit, offset] as const,
  taskLog: (id: number) => ["tasks", "log", id] as const,
};
