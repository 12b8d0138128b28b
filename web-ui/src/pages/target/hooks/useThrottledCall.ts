import { useEffect, useMemo, useRef } from 'react';

export interface ThrottledCall {
  /** Calls at once when the last call is `interval` old, else once when it will be. */
  request(): void;
  /** Calls at once, whatever the last call; a waiting request is dropped. */
  now(): void;
  cancel(): void;
}

/** `fn` at most once per `interval`, the last request never lost; a stable object. */
export function useThrottledCall(fn: () => void, interval: number): ThrottledCall {
  const latest = useRef(fn);
  useEffect(() => {
    latest.current = fn;
  }, [fn]);
  return useMemo(() => {
    let last = Number.NEGATIVE_INFINITY;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const cancel = () => {
      if (timer !== null) clearTimeout(timer);
      timer = null;
    };
    const now = () => {
      cancel();
      last = Date.now();
      latest.current();
    };
    const request = () => {
      if (timer !== null) return;
      const wait = last + interval - Date.now();
      if (wait <= 0) now();
      else timer = setTimeout(now, wait);
    };
    return { request, now, cancel };
  }, [interval]);
}
