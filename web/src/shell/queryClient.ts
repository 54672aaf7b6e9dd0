import { QueryClient } from "@tanstack/react-query";

/** The page's query cache with its defaults: fresh for 30 s, one retry of a failed read, no mutation retries. */
export function createQueryClient(): QueryClient {
  return new QueryClient({
    defaultOptions: {
      queries: { staleTime: 30_000, retry: 1 },
      mutations: { retry: false },
    },
  });
}
