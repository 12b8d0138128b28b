import { useEffect, useRef } from 'react';
import { useNavigate } from 'react-router-dom';
import { startSeams } from '@/app/startSeams';
import { logger } from '@/lib/logging';
import { listen, type UnlistenFn } from '@/lib/shell';

/** Subscribes for the life of the host; a registration that completes after unmount is undone. */
export function useShellEvent(event: string, handler: (payload: unknown) => void, failureLog?: string): void {
  const current = useRef(handler);
  current.current = handler;
  useEffect(() => {
    let active = true;
    let unlisten: UnlistenFn | undefined;
    listen(event, ({ payload }) => current.current(payload)).then(
      (stop) => {
        if (active) unlisten = stop;
        else stop();
      },
      (e: unknown) => {
        if (failureLog) logger.error(failureLog, { error: String(e) });
      },
    );
    return () => {
      active = false;
      unlisten?.();
    };
  }, [event, failureLog]);
}

export function AppHooks({ isDbReady }: { isDbReady: boolean }) {
  startSeams.useOutsideFiles(isDbReady);
  useShellEvent(
    'monitoring-progress',
    startSeams.handleMonitoringProgress,
    'Erro ao registrar listener de progresso do monitoramento:',
  );
  useShellEvent('sync-error', startSeams.handleSyncError, 'Erro ao registrar listener de erro de sync:');
  useShellEvent('monitoring:path-not-found', startSeams.handlePathNotFound, 'Erro ao registrar listener de pasta não encontrada:');
  useShellEvent('monitoring:path-returned', startSeams.handlePathReturned, 'Erro ao registrar listener de pasta de volta:');
  return null;
}

export function NavigationListener() {
  const navigate = useNavigate();
  useShellEvent('navigate-to-queue', () => navigate('/queues'));
  return null;
}
