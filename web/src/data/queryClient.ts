import { QueryClient } from "@tanstack/react-query";

/** How long an answer stays fresh unless its query says otherwise. */
export const defaultStaleTime = 30_000;

/** The page's query cache with its defaults: fresh for 30 s, one retry of a failed read, no mutation retries. */
export function createQueryClient(): QueryClient {
  return new QueryClient({
    defaultOptions: {
      queries: { staleTime: defaultStaleTime, retry: 1 },
      mutations: { retry: false },
    },
  });
}
