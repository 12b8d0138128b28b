import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { fetchErrorText } from './useLatestQuery';

/**
 * Calls overlap, so answers can arrive out of order: each fetch is numbered and an answer older
 * than one already applied (or started before a reset) is dropped.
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

export interface LatestFetch {
  isLoading: boolean;
  error: string | null;
  /** Fetches again; the answer of the newest call wins. */
  run: () => Promise<void>;
}

/**
 * Fetches whenever `key` changes, and on `run`. Calls overlap (a refresh timer, a page change), so
 * an answer or failure older than one already applied is dropped, and the loading flag follows the
 * newest call. Each call uses the `load`, `apply` and `fail` of the latest render.
 */
export function useLatestFetch<A>(
  key: string,
  load: () => Promise<A>,
  apply: (answer: A) => void,
  fail: (error: unknown) => void,
  { skip = false, initiallyLoading = true }: { skip?: boolean; initiallyLoading?: boolean } = {},
): LatestFetch {
  const [isLoading, setIsLoading] = useState(initiallyLoading);
  const [error, setError] = useState<string | null>(null);
  const guard = useSequenceGuard();
  // The callers' functions are new at every render; only a new key means a new fetch.
  const handlers = useRef({ load, apply, fail });
  useLayoutEffect(() => {
    handlers.current = { load, apply, fail };
  });

  const run = useCallback(async () => {
    if (skip) {
      setIsLoading(false);
      return;
    }
    const seq = guard.begin();
    setIsLoading(true);
    setError(null);
    try {
      const answer = await handlers.current.load();
      if (!guard.accept(seq)) return;
      handlers.current.apply(answer);
    } catch (e) {
      if (!guard.accept(seq)) return;
      handlers.current.fail(e);
      setError(fetchErrorText(e));
    } finally {
      if (guard.isLatest(seq)) setIsLoading(false);
    }
  }, [guard, skip]);

  useEffect(() => {
    void run();
    return guard.invalidate;
  }, [guard, run, key]);

  return { isLoading, error, run };
}
