import { queryClient } from '@/lib/queryClient';
import { resetFolderDiscoveries } from '@/services/folderCacheService';
import { resetMonitorStore } from './monitorStore';
import { useNotificationStore } from './notificationStore';
import { useUploadStore } from './uploadStore';

/**
 * Forgets everything the interface holds for the signed-in user: cached queries (the album and
 * event lists included), the monitorings met, the open target and the notification list. Runs
 * whenever the signed-in user changes, so nothing of one account is shown under the next.
 */
export function clearUserSession(): void {
  queryClient.cancelQueries().catch(() => undefined);
  queryClient.clear();
  resetFolderDiscoveries();
  resetMonitorStore();
  useUploadStore.setState({ currentTarget: null });
  useNotificationStore.setState({ notifications: [], unreadCount: 0, isLoading: false });
}
