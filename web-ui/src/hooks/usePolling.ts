import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import { getErrorMessage } from '@/lib/errorMessage';
import { PAUSED_WHEN_HIDDEN_MAX_MS } from '@/lib/hiddenPause';

export interface UsePollingOptions<T> {
  initialState: T;
  fetchFn: () => Promise<T>;
  /** Milliseconds between fetches; 0 fetches only on changes and refresh. */
  pollInterval?: number;
  /** Values whose change means other data: the old data is dropped at once. */
  deps?: readonly unknown[];
  skip?: boolean;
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

/** The text kept for a failed fetch: the error's message, or the value as text. */
export function fetchErrorText(error: unknown): string {
  return getErrorMessage(error, String(error));
}

/**
 * Ticks do not wait for each other, so answers can arrive out of order: each fetch is numbered
 * and an answer older than one already applied (or started before a reset) is dropped.
 */
export function useSequenceGuard() {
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

export function usePolling<T>({
  initialState,
  fetchFn,
  pollInterval = 0,
  deps = [],
  skip = false,
}: UsePollingOptions<T>): UsePollingResult<T> {
  const [data, setData] = useState<T>(initialState);
  const [isLoading, setIsLoading] = useState(!skip);
  const [error, setError] = useState<string | null>(null);
  const guard = useSequenceGuard();

  const run = useCallback(async () => {
    const seq = guard.begin();
    if (skip) {
      guard.accept(seq);
      setData(initialState);
      setIsLoading(false);
      return;
    }
    setIsLoading(true);
    setError(null);
    try {
      const value = await fetchFn();
      if (guard.accept(seq)) setData(value);
    } catch (e) {
      if (guard.accept(seq)) {
        console.error('[usePolling] falha ao buscar dados:', e);
        setError(fetchErrorText(e));
      }
    } finally {
      if (guard.isLatest(seq)) setIsLoading(false);
    }
  }, [guard, fetchFn, skip, initialState]);

  useEffect(() => {
    setData(initialState);
    setError(null);
    setIsLoading(!skip);
    void run();
    return guard.invalidate;
    // deps is the caller's own list of values whose change means other data
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [guard, run, initialState, skip, ...deps]);

  useRefreshEvery(pollInterval, run, !skip);

  return { data, isLoading, error, refresh: run };
}
