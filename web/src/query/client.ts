import { QueryClient } from "@tanstack/react-query";
import { ApiError } from "../api/envelope";

export function createQueryClient(): QueryClient {
  return new QueryClient({
    defaultOptions: {
      queries: {
        staleTime: 10_000,
        refetchOnWindowFocus: true,
        // Refusals and missing objects do not get better by asking again.
        retry: (count, err) => {
          if (err instanceof ApiError && err.kind === "api" && err.status < 500) return false;
          return count < 2;
        },
      },
      mutations: { retry: false },
    },
  });
}
