import { type QueryKey } from '@tanstack/react-query';
import { useCallback, useEffect, useMemo, useRef, useSyncExternalStore } from 'react';
import { PAUSED_WHEN_HIDDEN_MAX_MS } from '@/lib/hiddenPause';
import { useLatestQuery } from './useLatestQuery';

export { fetchErrorText } from './useLatestQuery';

export interface UsePollingOptions<T> {
  initialState: T;
  fetchFn: () => Promise<T>;
  /** Milliseconds between fetches; 0 fetches only on changes and refresh. */
  pollInterval?: number;
  /** Values whose change means other data: the old data is dropped at once. */
  deps?: readonly unknown[];
  skip?: boolean;
  /** The area of the cache the figures belong to. */
  queryKey?: QueryKey;
}

export interface UsePollingResult<T> {
  data: T;
  isLoading: boolean;
  error: string | null;
  refresh: () => Promise<void>;
}

const subscribeVisibility = (onChange: () => void) => {
  document.addEventListener('visibilitychange', onChange);
  return () => document.removeEventListener('visibilitychange', onChange);
};

/** Whether the page is shown (not hidden or minimized), followed as it changes. */
export function useDocumentVisible(): boolean {
  return useSyncExternalStore(subscribeVisibility, () => document.visibilityState !== 'hidden', () => true);
}

/**
 * Runs `refresh` every `ms` while enabled, on a fixed timer that does not wait for it. A timer of
 * PAUSED_WHEN_HIDDEN_MAX_MS or shorter pauses while the page is hidden or minimized and runs at
 * once when the page shows again.
 */
export function useRefreshEvery(ms: number, refresh: () => unknown, enabled = true): void {
  const visible = useDocumentVisible();
  const paused = !visible && ms <= PAUSED_WHEN_HIDDEN_MAX_MS;
  const wasPaused = useRef(false);
  useEffect(() => {
    if (!enabled || ms <= 0) return;
    if (paused) {
      wasPaused.current = true;
      return;
    }
    // Shown again: the figures are read at once, not a period later.
    if (wasPaused.current) void refresh();
    wasPaused.current = false;
    const timer = setInterval(() => void refresh(), ms);
    return () => clearInterval(timer);
  }, [ms, refresh, enabled, paused]);
}

export function usePolling<T>({
  initialState,
  fetchFn,
  pollInterval = 0,
  deps = [],
  skip = false,
  queryKey = ['poll'],
}: UsePollingOptions<T>): UsePollingResult<T> {
  // A new fetch function, initial value or deps list means other data: a query of its own.
  const generation = useRef(0);
  // deps is the caller's own list of values whose change means other data
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const current = useMemo(() => ++generation.current, [fetchFn, initialState, ...deps]);
  const { data, isLoading, error, refresh } = useLatestQuery({
    queryKey: [...queryKey, current],
    load: fetchFn,
    toData: (value: T) => value,
    initial: initialState,
    enabled: !skip,
    onError: (e) => console.error('[usePolling] falha ao buscar dados:', e),
  });
  // New data restarts the timer and hands out a new refresh, as a new fetch function did.
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const run = useCallback(() => refresh(), [refresh, current]);
  useRefreshEvery(pollInterval, run, !skip);
  return { data, isLoading, error: skip ? null : error, refresh: run };
}
