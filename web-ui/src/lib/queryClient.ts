import { QueryClient } from '@tanstack/react-query';

// The one query cache of the interface; its answers belong to the signed-in user (see userSession).
export const queryClient = new QueryClient({
  defaultOptions: { queries: { staleTime: 5 * 60_000, retry: 3, refetchOnWindowFocus: false } },
});
