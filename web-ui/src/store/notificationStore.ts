import { create } from 'zustand';
import type { MonitoringFileDetails } from '@/types/monitoring';
import {
  getEnabledTypes,
  type Notification,
  type NotificationData,
  type NotificationType,
  type StoredNotification,
} from '@/types/notification';
import * as notificationService from '@/services/notificationService';

export interface FileChecksumInfo {
  file_id: number;
  file_name: string;
  checksum: string | null;
  file_size: number;
  discovered_at: string;
  full_path: string;
}

export interface DuplicateLocation {
  target_id: string;
  target_name: string;
  target_type: string;
  location: 'server' | 'local_queue' | 'local_folder';
  file_path: string | null;
  uploaded_at: string | null;
}

interface NotificationState {
  notifications: Notification[];
  unreadCount: number;
  isLoading: boolean;
  showHidden: boolean;
  fetchNotifications(limit?: number, onlyUnread?: boolean, showHidden?: boolean): Promise<void>;
  markAsRead(id: string): Promise<void>;
  markAllAsRead(): Promise<void>;
  clearAll(): Promise<boolean>;
  setShowHidden(show: boolean): Promise<void>;
  getFilesByStatus(targetId: string, status: string, limit?: number): Promise<MonitoringFileDetails[]>;
  getFileChecksumInfoByPath(path: string): Promise<FileChecksumInfo | null>;
  getDuplicateLocations(fileName: string, checksum?: string | null): Promise<DuplicateLocation[]>;
}

const CORRUPT_DATA: NotificationData = {
  title: 'Erro ao carregar notificação',
  message: 'Dados corrompidos',
  count: 0,
  files: [],
  preview: [],
  target_name: '',
};

export function parseNotification(row: StoredNotification): Notification {
  let data: NotificationData;
  try {
    data = JSON.parse(row.data) as NotificationData;
  } catch (e) {
    console.error('[NotificationStore] dados da notificação ilegíveis:', row.id, e);
    data = { ...CORRUPT_DATA, files: [], preview: [] };
  }
  return { ...row, type: row.type as NotificationType, data };
}

const unread = (list: Notification[]) => list.filter((n) => !n.read_at).length;

const fetchList = async (limit: number, onlyUnread: boolean) =>
  ((await notificationService.getNotifications<StoredNotification>(limit, onlyUnread)) ?? []).map(parseNotification);

export const useNotificationStore = create<NotificationState>()((set, get) => ({
  notifications: [],
  unreadCount: 0,
  isLoading: false,
  showHidden: false,

  async fetchNotifications(limit = 50, onlyUnread = false, showHidden) {
    set({ isLoading: true });
    try {
      // Twice the limit, so that enough remain once the hidden kinds are left out.
      const all = await fetchList(limit * 2, onlyUnread);
      const showAll = showHidden ?? get().showHidden;
      let kept = all;
      if (!showAll) {
        const enabled = getEnabledTypes();
        kept = all.filter((n) => enabled.includes(n.type));
      }
      kept = kept.slice(0, limit);
      set({ notifications: kept, unreadCount: unread(kept), isLoading: false });
    } catch (e) {
      console.error('[NotificationStore] erro ao buscar notificações:', e);
      set({ isLoading: false });
    }
  },

  async markAsRead(id) {
    try {
      await notificationService.markNotificationAsRead(id);
    } catch (e) {
      console.error('[NotificationStore] erro ao marcar como lida:', e);
      return;
    }
    const { notifications, unreadCount } = get();
    const entry = notifications.find((n) => n.id === id);
    if (!entry || entry.read_at) return;
    const now = new Date().toISOString();
    set({
      notifications: notifications.map((n) => (n.id === id ? { ...n, read_at: now } : n)),
      unreadCount: Math.max(0, unreadCount - 1),
    });
  },

  async markAllAsRead() {
    try {
      await notificationService.markAllNotificationsAsRead();
    } catch (e) {
      console.error('[NotificationStore] erro ao marcar todas como lidas:', e);
      return;
    }
    const now = new Date().toISOString();
    set({ notifications: get().notifications.map((n) => ({ ...n, read_at: n.read_at ?? now })), unreadCount: 0 });
  },

  async clearAll() {
    try {
      await notificationService.clearAllNotifications();
      set({ notifications: [], unreadCount: 0 });
      // The back end's batch timers may have stored one between the delete and now.
      const late = await notificationService.getNotifications<StoredNotification>(10, false);
      if (late && late.length > 0) {
        await notificationService.clearAllNotifications();
        set({ notifications: [], unreadCount: 0 });
      }
      return true;
    } catch (e) {
      console.error('[NotificationStore] erro ao limpar notificações:', e);
      try {
        const list = await fetchList(100, false);
        set({ notifications: list, unreadCount: unread(list) });
      } catch (refetchError) {
        console.error('[NotificationStore] erro ao recarregar notificações:', refetchError);
      }
      throw e;
    }
  },

  async setShowHidden(show) {
    set({ showHidden: show });
    await get().fetchNotifications(100, false, show);
  },

  async getFilesByStatus(targetId, status, limit = 100) {
    try {
      return (await notificationService.getFilesByStatus<MonitoringFileDetails>(targetId, status, limit)) ?? [];
    } catch (e) {
      console.error('[NotificationStore] erro ao buscar arquivos:', e);
      return [];
    }
  },

  async getFileChecksumInfoByPath(path) {
    try {
      return (await notificationService.getFileChecksumInfo<FileChecksumInfo>(path)) ?? null;
    } catch (e) {
      console.error('[NotificationStore] erro ao buscar checksum:', e);
      return null;
    }
  },

  async getDuplicateLocations(fileName, checksum) {
    try {
      return (await notificationService.getDuplicateLocations<DuplicateLocation>(fileName, checksum ?? null)) ?? [];
    } catch (e) {
      console.error('[NotificationStore] erro ao buscar duplicatas:', e);
      return [];
    }
  },
}));
