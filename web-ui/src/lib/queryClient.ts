import { notifyManager, QueryClient } from '@tanstack/react-query';

// Answers reach the screens in the turn they arrive, as a state set when a promise settles
// does, not a timer tick later.
notifyManager.setScheduler(queueMicrotask);

// The one query cache of the interface; its answers belong to the signed-in user (see userSession).
export const queryClient = new QueryClient({
  defaultOptions: { queries: { staleTime: 5 * 60_000, retry: 3, refetchOnWindowFocus: false } },
});
