import { useCallback, useEffect, useState } from 'react';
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
 * newest call. `load`, `apply` and `fail` are read as they were when the key last changed.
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

  const run = useCallback(async () => {
    if (skip) {
      setIsLoading(false);
      return;
    }
    const seq = guard.begin();
    setIsLoading(true);
    setError(null);
    try {
      const answer = await load();
      if (!guard.accept(seq)) return;
      apply(answer);
    } catch (e) {
      if (!guard.accept(seq)) return;
      fail(e);
      setError(fetchErrorText(e));
    } finally {
      if (guard.isLatest(seq)) setIsLoading(false);
    }
  }, [key, skip]);

  useEffect(() => {
    void run();
    return guard.invalidate;
  }, [run]);

  return { isLoading, error, run };
}
