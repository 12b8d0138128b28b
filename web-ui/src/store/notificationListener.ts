import { createNotificationListener } from '@/services/notificationListenerService';
import { applyNotificationBatchWindowSecs, loadNotificationAdvancedSettings } from '@/services/notificationSettingsService';
import { useNotificationStore } from './notificationStore';

// The interface's one notification listener, feeding the notification store's history.

const refreshHistory = (limit: number, onlyUnread: boolean) => void useNotificationStore.getState().fetchNotifications(limit, onlyUnread);

export const notificationListenerService = createNotificationListener(refreshHistory);

/**
 * Once the database is ready: the unread history, the stored batch window handed to the back
 * end, then the listener (with the delay it had when the window cannot be applied).
 */
export function startNotificationsOnceReady(): () => void {
  let stopped = false;
  void (async () => {
    try {
      const { batchWindowSecs } = await loadNotificationAdvancedSettings();
      notificationListenerService.setFetchDebounceSecs(await applyNotificationBatchWindowSecs(batchWindowSecs));
    } catch (e) {
      console.warn('⚠️ Erro ao aplicar configurações avançadas de notificação:', e);
    }
    if (stopped) return;
    // Listening first: a batch stored while the list is fetched still reaches the history.
    await notificationListenerService.start();
    if (!stopped) refreshHistory(50, true);
  })();
  return () => {
    stopped = true;
    notificationListenerService.stop();
  };
}
