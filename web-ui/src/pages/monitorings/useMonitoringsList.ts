import { useEffect, useRef } from 'react';
import { toast } from 'sonner';
import { useLatestQuery } from '@/hooks/useLatestQuery';
import { useRefreshEvery } from '@/hooks/usePolling';
import { tError } from '@/lib/errorMessage';
import * as monitoringService from '@/services/monitoringService';
import type { Monitoring } from './Monitorings';

const NO_ROWS: Monitoring[] = [];

/**
 * Every stored monitoring: read on mount, every MONITORINGS_POLL_MS (paused while the window is
 * hidden, read at once when it shows), when the window regains focus and on `reload`. Only the
 * newest read's rows are shown; each failed read is reported.
 */
export function useMonitoringsList(pollMs: number) {
  const list = useLatestQuery({
    queryKey: ['monitorings'],
    load: async () => {
      try {
        return await monitoringService.getAllMonitorings<Monitoring>();
      } catch (e) {
        console.error('[Monitorings] falha ao carregar monitoramentos:', e);
        toast.error(tError(e, 'Erro ao carregar monitoramentos'));
        throw e;
      }
    },
    toData: (rows: Monitoring[]) => (Array.isArray(rows) ? rows : NO_ROWS),
    initial: NO_ROWS,
    newestOnly: true,
  });
  const { refresh } = list;

  useEffect(() => {
    const onFocus = () => void refresh();
    window.addEventListener('focus', onFocus);
    return () => window.removeEventListener('focus', onFocus);
  }, [refresh]);
  useRefreshEvery(pollMs, refresh);

  // Loaded once the first read has answered or failed.
  const loaded = useRef(false);
  if (!list.isLoading) loaded.current = true;
  return { rows: list.data, loading: list.isLoading, loaded: loaded.current, reload: refresh };
}
