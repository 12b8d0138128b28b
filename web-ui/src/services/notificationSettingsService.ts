import { invoke } from '@/lib/shell';
import {
  NOTIFICATION_ADVANCED_DEFAULTS as DEFAULTS,
  NOTIFICATION_ADVANCED_PREFERENCE_KEYS as KEYS,
  type NotificationAdvancedSettings,
} from '@/types/settings';

/**
 * Whole seconds between 5 and 300. A number is rounded; anything else is read by its leading
 * decimal digits, so the text "12.7" is 12 while the number 12.7 is 13.
 */
export function normalizeNotificationBatchWindowSecs(value: unknown): number {
  const n = typeof value === 'number' ? value : Number.parseInt(String(value ?? ''), 10);
  if (!Number.isFinite(n)) return DEFAULTS.BATCH_WINDOW_SECS;
  return Math.min(DEFAULTS.MAX_BATCH_WINDOW_SECS, Math.max(DEFAULTS.MIN_BATCH_WINDOW_SECS, Math.round(n)));
}

export async function loadNotificationAdvancedSettings(): Promise<NotificationAdvancedSettings> {
  const stored = await invoke<string | null>('get_preference', { key: KEYS.BATCH_WINDOW_SECS });
  return { batchWindowSecs: normalizeNotificationBatchWindowSecs(stored) };
}

/** Hands the window to the back end; answers the window it put in force. */
export async function applyNotificationBatchWindowSecs(secs: unknown): Promise<number> {
  const batchWindowSecs = normalizeNotificationBatchWindowSecs(secs);
  const applied = await invoke<unknown>('set_notification_batch_window_secs', { batchWindowSecs });
  return typeof applied === 'number' ? normalizeNotificationBatchWindowSecs(applied) : batchWindowSecs;
}

export async function saveNotificationAdvancedSettings(
  settings: NotificationAdvancedSettings,
): Promise<NotificationAdvancedSettings> {
  const secs = normalizeNotificationBatchWindowSecs(settings.batchWindowSecs);
  await invoke('set_preference', { key: KEYS.BATCH_WINDOW_SECS, value: String(secs) });
  return { batchWindowSecs: await applyNotificationBatchWindowSecs(secs) };
}
