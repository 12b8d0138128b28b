export type NotificationType = 'discovered' | 'enqueued' | 'uploading' | 'completed' | 'error' | 'duplicate' | 'invalid';

export const NOTIFICATION_TYPES: readonly NotificationType[] = [
  'discovered',
  'enqueued',
  'uploading',
  'completed',
  'error',
  'duplicate',
  'invalid',
];

export interface NotificationFile {
  name: string;
  size: number;
  path: string;
}

export interface NotificationData {
  title: string;
  message: string;
  count: number;
  files?: NotificationFile[];
  preview?: string[];
  target_name: string;
  error_details?: string;
}

/** A notification as the back end stores it: data is JSON text. */
export interface StoredNotification {
  id: string;
  type: string;
  data: string;
  target_id: string | null;
  read_at: string | null;
  created_at: string;
}

export interface Notification extends Omit<StoredNotification, 'type' | 'data'> {
  type: NotificationType;
  data: NotificationData;
}

/** The payload of "notification:batch". */
export interface NotificationBatchEvent {
  type: string;
  data: Partial<NotificationData>;
}

export const NOTIFICATIONS_ENABLED_KEY = 'tovrel_notifications';
export const NOTIFICATION_PREFERENCES_KEY = 'tovrel_notification_preferences';

/** Kinds shown only when switched on explicitly; the others show unless switched off. */
export const OPT_IN_TYPES: readonly string[] = ['uploading', 'duplicate'];

/**
 * Whether a kind is shown under the stored preferences (null: none stored). Preferences that do
 * not parse show everything.
 */
export function isTypeEnabled(type: string, stored: string | null): boolean {
  if (stored === null) return !OPT_IN_TYPES.includes(type);
  let prefs: Record<string, unknown>;
  try {
    prefs = JSON.parse(stored) as Record<string, unknown>;
  } catch (e) {
    console.error('[Notifications] preferências de notificação ilegíveis:', e);
    return true;
  }
  const value = prefs?.[type];
  return OPT_IN_TYPES.includes(type) ? value === true : value !== false;
}

export function readNotificationPreferences(): string | null {
  try {
    return localStorage.getItem(NOTIFICATION_PREFERENCES_KEY);
  } catch {
    return null;
  }
}

export function getEnabledTypes(): NotificationType[] {
  const stored = readNotificationPreferences();
  return NOTIFICATION_TYPES.filter((type) => isTypeEnabled(type, stored));
}
