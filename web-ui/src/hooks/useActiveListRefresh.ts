import { useEffect } from 'react';
import { ACTIVE_LIST_REFRESH_MS, ACTIVE_UPLOAD_STATUSES } from '@/types/queue.types';

/** Fetches the list again every 5 s while any listed row is uploading or retrying. */
export function useActiveListRefresh(items: readonly { status: string }[], refresh: () => unknown): void {
  const active = items.some((item) => ACTIVE_UPLOAD_STATUSES.includes(item.status));
  useEffect(() => {
    if (!active) return;
    const timer = setInterval(() => void refresh(), ACTIVE_LIST_REFRESH_MS);
    return () => clearInterval(timer);
  }, [active, refresh]);
}
