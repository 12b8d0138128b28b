import { useCallback, useRef, useState } from 'react';
import { useRefreshEvery } from '@/hooks/usePolling';

export interface SecretClickOptions {
  clicks: number;
  timeWindow: number;
  onActivate: () => void;
}

/** A quick series of clicks; each activation needs a full new series. */
export function useSecretClick({ clicks, timeWindow, onActivate }: SecretClickOptions) {
  const times = useRef<number[]>([]);
  const [isActive, setIsActive] = useState(false);
  const activate = useRef(onActivate);
  activate.current = onActivate;

  const prune = useCallback(
    (now: number) => {
      times.current = times.current.filter((time) => now - time <= timeWindow);
    },
    [timeWindow],
  );

  const handleClick = useCallback(() => {
    const now = Date.now();
    times.current.push(now);
    prune(now);
    if (times.current.length >= clicks) {
      times.current = [];
      setIsActive(true);
      activate.current();
    }
  }, [clicks, prune]);

  const pruneNow = useCallback(() => prune(Date.now()), [prune]);
  useRefreshEvery(1000, pruneNow);

  const reset = useCallback(() => {
    times.current = [];
    setIsActive(false);
  }, []);

  return { handleClick, isActive, reset };
}
