import { useEffect } from 'react';
import { ACTIVE_LIST_REFRESH_MS, ACTIVE_UPLOAD_STATUSES } from '@/types/queue.types';

/** Runs `refresh` every `ms` while enabled, on a fixed timer that does not wait for it. */
export function useRefreshEvery(ms: number, refresh: () => unknown, enabled = true): void {
  useEffect(() => {
    if (!enabled) return;
    const timer = setInterval(() => void refresh(), ms);
    return () => clearInterval(timer);
  }, [ms, refresh, enabled]);
}

/** Fetches the list again every 5 s while any listed row is uploading or retrying. */
export function useActiveListRefresh(items: readonly { status: string }[], refresh: () => unknown): void {
  useRefreshEvery(ACTIVE_LIST_REFRESH_MS, refresh, items.some((item) => ACTIVE_UPLOAD_STATUSES.includes(item.status)));
}
