import { type QueryKey, useQuery } from '@tanstack/react-query';
import { useCallback, useEffect, useId, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { getErrorMessage } from '@/lib/errorMessage';
import { queryClient } from '@/lib/queryClient';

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
  /** Shown after a failed call, until an answer; the last data stays when absent. */
  failed?: D;
  onError?: (error: unknown) => void;
  /** Only the newest call's answer or failure is shown; a replaced call's is dropped. */
  newestOnly?: boolean;
}

export interface LatestQuery<D> {
  data: D;
  /** The newest call has not answered yet. */
  isLoading: boolean;
  /** The failure of the newest call that failed, until another call starts. */
  error: string | null;
  /** Calls again at once, also while a call is out. */
  refresh: () => Promise<void>;
}

/**
 * Calls overlap (a timer's tick, a page change), so answers can arrive out of order: each call is
 * numbered and an answer older than one already applied (or started before a new key) is dropped.
 */
function useSequenceGuard() {
  const started = useRef(0);
  const applied = useRef(0);
  // One guard for the component's life, so callbacks and effects that use it need not change.
  return useMemo(
    () => ({
      begin: () => ++started.current,
      /** True when this answer may be applied; it then becomes the newest applied one. */
      accept: (seq: number) => {
        if (seq <= applied.current) return false;
        applied.current = seq;
        return true;
      },
      isLatest: (seq: number) => seq === started.current,
      invalidate: () => {
        applied.current = started.current;
      },
    }),
    [],
  );
}

/**
 * A read of the back end held in the query cache, fetched on mount and on every new key and
 * called again by its caller (a timer, a change of counters). A refresh does not wait for a call
 * that is out: the cache follows the newest call, and an older one that answers first is shown
 * meanwhile. Each mounted hook has a query of its own, so two screens polling the same figures
 * keep making their own calls at their own pace, and its answers leave the cache with it. No
 * retries, no fetch on focus or reconnect, and no pause while the browser calls itself offline:
 * the back end is the local program.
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
  newestOnly = false,
}: LatestQueryOptions<A, D>): LatestQuery<D> {
  const instance = useId();
  const [isLoading, setIsLoading] = useState(enabled);
  const [error, setError] = useState<string | null>(null);
  const guard = useSequenceGuard();
  const shown = useRef(initial);
  const key = [...queryKey, { enabled }, instance];
  // The caller's functions are new at every render; only a new key means a new fetch.
  const handlers = useRef({ load, toData, onError, failed });
  useLayoutEffect(() => {
    handlers.current = { load, toData, onError, failed };
  });

  const query = useQuery(
    {
      queryKey: key,
      queryFn: async ({ queryKey: called, signal }) => {
        const seq = guard.begin();
        const accept = () => (newestOnly ? !signal.aborted && guard.accept(seq) : guard.accept(seq));
        setIsLoading(true);
        setError(null);
        try {
          const value = handlers.current.toData(await handlers.current.load());
          // A call a newer one replaced answers into the cache only when nothing newer has.
          if (accept() && signal.aborted) queryClient.setQueryData(called, value);
          return value;
        } catch (e) {
          if (accept()) {
            handlers.current.onError?.(e);
            if (handlers.current.failed !== undefined) queryClient.setQueryData(called, handlers.current.failed);
            setError(fetchErrorText(e));
          }
          throw e;
        } finally {
          if (guard.isLatest(seq)) setIsLoading(false);
        }
      },
      enabled,
      // Data from the start, so a refresh while the first call is out makes a call of its own.
      initialData: () => (carryOver ? shown.current : initial),
      initialDataUpdatedAt: 0,
      staleTime: 0,
      gcTime: 0,
      retry: false,
      refetchOnMount: true,
      refetchOnWindowFocus: false,
      refetchOnReconnect: false,
      networkMode: 'always',
      // Every answer is a new value, as each call's was before the cache held them.
      structuralSharing: false,
    },
    // The app's one cache, the one its provider hands out, also for a part drawn on its own.
    queryClient,
  );
  // Never undefined: every query starts with data of its own.
  const data = query.data as D;
  shown.current = data;

  // A new key drops the late answers of the old one.
  const hash = JSON.stringify(key);
  useEffect(() => guard.invalidate, [guard, hash]);

  const { refetch } = query;
  const refresh = useCallback(async () => {
    if (enabled) await refetch({ cancelRefetch: true });
  }, [refetch, enabled]);

  // The cache says so already in the render that brings a new key, before its call starts.
  return { data, isLoading: enabled && (isLoading || query.isFetching), error, refresh };
}
