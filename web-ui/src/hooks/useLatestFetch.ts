import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { fetchErrorText, useSequenceGuard } from './usePolling';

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
