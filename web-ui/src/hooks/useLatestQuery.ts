import { type QueryKey, QueryClientContext, useQuery } from '@tanstack/react-query';
import { useCallback, useContext, useId, useRef } from 'react';
import { getErrorMessage } from '@/lib/errorMessage';
import { queryClient as appQueryClient } from '@/lib/queryClient';

/** The text kept for a failed fetch: the error's message, or the value as text. */
export function fetchErrorText(error: unknown): string {
  return getErrorMessage(error, String(error));
}

export interface LatestQueryOptions<A, D> {
  /** The area and the values the answer depends on; a new key means a new fetch. */
  queryKey: QueryKey;
  load: () => Promise<A>;
  /** The answer as shown; runs once per answer. */
  toData: (answer: A) => D;
  /** Shown before the first answer. */
  initial: D;
  enabled?: boolean;
  /** A new key keeps what was shown until its answer (a page turn); else it starts at `initial`. */
  carryOver?: boolean;
  /** Shown after a failed fetch, until an answer; the last data stays when absent. */
  failed?: D;
  onError?: (error: unknown) => void;
}

export interface LatestQuery<D> {
  data: D;
  /** The newest fetch has not answered yet. */
  isLoading: boolean;
  /** The newest fetch's failure; none while a fetch is out. */
  error: string | null;
  /** Fetches again at once, also while a fetch is out: the newest call's answer wins. */
  refresh: () => Promise<void>;
}

/**
 * A read of the back end held in the query cache, fetched on mount and on every new key and
 * refreshed by its caller (a timer, a change of counters). Each mounted hook has a query of its
 * own, so two screens polling the same figures keep making their own calls at their own pace,
 * and its answers leave the cache with it. No retries, no fetch on focus or reconnect, and no
 * pause while the browser calls itself offline: the back end is the local program.
 */
export function useLatestQuery<A, D>({
  queryKey,
  load,
  toData,
  initial,
  enabled = true,
  carryOver = false,
  failed,
  onError,
}: LatestQueryOptions<A, D>): LatestQuery<D> {
  const instance = useId();
  // Pages rendered without the app's provider share its cache all the same.
  const client = useContext(QueryClientContext) ?? appQueryClient;
  const shown = useRef(initial);
  // The caller's functions are new at every render; only a new key means a new fetch.
  const handlers = useRef({ load, toData, onError });
  handlers.current = { load, toData, onError };

  const query = useQuery(
    {
      queryKey: [...queryKey, { enabled }, instance],
      queryFn: async ({ signal }) => {
        try {
          return handlers.current.toData(await handlers.current.load());
        } catch (e) {
          // A fetch a newer one replaced is not reported.
          if (!signal.aborted) handlers.current.onError?.(e);
          throw e;
        }
      },
      enabled,
      // Data from the start, so a refresh while the first fetch is out makes a call of its own.
      initialData: () => (carryOver ? shown.current : initial),
      initialDataUpdatedAt: 0,
      staleTime: 0,
      gcTime: 0,
      retry: false,
      refetchOnMount: true,
      refetchOnWindowFocus: false,
      refetchOnReconnect: false,
      networkMode: 'always',
      // Every answer is a new value, as each poll's was before the cache held them.
      structuralSharing: false,
    },
    client,
  );

  // Never undefined: every query starts with data of its own.
  const data = query.isError && failed !== undefined ? failed : (query.data as D);
  shown.current = data;
  const error = query.isFetching || !query.isError ? null : fetchErrorText(query.error);

  const { refetch } = query;
  const refresh = useCallback(async () => {
    if (enabled) await refetch({ cancelRefetch: true });
  }, [refetch, enabled]);

  return { data, isLoading: query.isFetching, error, refresh };
}
