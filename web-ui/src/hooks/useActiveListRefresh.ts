import { useEffect, useRef } from 'react';
import { ACTIVE_LIST_REFRESH_MS, ACTIVE_UPLOAD_STATUSES } from '@/types/queue';
import { useRefreshEvery } from './usePolling';

export { useRefreshEvery };

/** Fetches the list again every 5 s while any listed row is uploading or retrying. */
export function useActiveListRefresh(items: readonly { status: string }[], refresh: () => unknown): void {
  useRefreshEvery(ACTIVE_LIST_REFRESH_MS, refresh, items.some((item) => ACTIVE_UPLOAD_STATUSES.includes(item.status)));
}

/**
 * Fetches the list again whenever the polled counters above it change within one filter, so a
 * row never shows a state the counters have left (a pending row under "uploading 6").
 */
export function useReloadOnCountersChange(counters: unknown, scope: string, ready: boolean, refresh: () => unknown): void {
  const last = useRef<{ scope: string; counters: string } | null>(null);
  useEffect(() => {
    if (!ready) return;
    const seen = { scope, counters: JSON.stringify(counters) };
    const before = last.current;
    last.current = seen;
    if (before !== null && before.scope === seen.scope && before.counters !== seen.counters) void refresh();
  }, [counters, scope, ready, refresh]);
}
