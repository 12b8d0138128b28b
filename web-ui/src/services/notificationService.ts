import { invoke } from '@/lib/shell';

// The notification history the back end stores, and the file facts a notification shows.

export const getNotifications = <T>(limit: number, onlyUnread: boolean) => invoke<T[] | null>('get_notifications', { limit, onlyUnread });

export const searchNotifications = <T>(query: string, limit: number) => invoke<T[]>('search_notifications', { query, limit });

export const markNotificationAsRead = (id: string) => invoke('mark_notification_as_read', { id });

export const markAllNotificationsAsRead = () => invoke('mark_all_notifications_as_read');

export const clearAllNotifications = () => invoke('clear_all_notifications');

export const getFilesByStatus = <T>(targetId: string, status: string, limit: number) =>
  invoke<T[] | null>('get_files_by_status', { targetId, status, limit });

export const getFileChecksumInfo = <T>(path: string) => invoke<T | null>('get_file_checksum_info_by_path', { path });

export const getDuplicateLocations = <T>(fileName: string, checksum: string | null) =>
  invoke<T[] | null>('get_duplicate_locations', { fileName, checksum });
