import type { NavigateFunction } from 'react-router-dom';
import { toast } from 'sonner';
import { checkAutomaticFolder } from '@/hooks/useAutoFolder';
import { useOutsideFiles } from '@/app/outsideFiles/useOutsideFiles';
import i18n from '@/i18n';
import { handOverPendingFiles } from '@/lib/pendingFiles';
import { useAuthStore } from '@/store/authStore';
import { initializeMonitorStore, useMonitorStore } from '@/store/monitorStore';
import { startNotificationsOnceReady } from '@/store/notificationListener';

// Start steps that App and AuthGuard call at the moments the start sequence fixes; an owner
// that comes later (the notification store) fills its own in when it lands.
export const startSeams = {
  /** Restores the stored monitorings of the signed-in user; idempotent until another user signs in. */
  initializeMonitorStore: (userId: string): Promise<void> => initializeMonitorStore(userId),
  /** Hands the payloads of "monitoring-progress" and "sync-error" to the monitor store. */
  handleMonitoringProgress: (payload: unknown): void => useMonitorStore.getState().handleMonitoringProgress(payload),
  handleSyncError: (payload: unknown): void => useMonitorStore.getState().handleSyncError(payload),
  /** Hands "monitoring:path-not-found" to the monitor store. */
  handlePathNotFound: (payload: unknown): void => useMonitorStore.getState().handlePathNotFound(payload),
  /** Hands "monitoring:path-returned" to the monitor store. */
  handlePathReturned: (payload: unknown): void => useMonitorStore.getState().handlePathReturned(payload),
  /** Starts the notification listener once the database is ready; answers its stop. */
  startNotifications: startNotificationsOnceReady,
  /** Checks the automatic folder (again on every language change). */
  checkAutomaticFolder: async (navigate: NavigateFunction): Promise<void> => {
    const user = useAuthStore.getState().user;
    await checkAutomaticFolder(user ? String(user.id) : null, () => navigate('/settings'));
  },
  /** Files that arrived before sign-in, handed to the album choice. */
  handOverPendingFiles: (pathname: string, navigate: NavigateFunction): void =>
    handOverPendingFiles(pathname, navigate, () => toast.success(i18n.t('Arquivos restaurados, selecione um álbum'))),
  /** The link and command-line hooks of the whole interface. */
  useOutsideFiles,
};
