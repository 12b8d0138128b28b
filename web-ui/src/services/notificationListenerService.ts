import { toast } from 'sonner';
import i18n from '@/i18n';
import { rebuildNotificationMessage, rebuildNotificationTitle } from '@/i18n/notificationRebuilder';
import { listen, type UnlistenFn } from '@/lib/shell';
import {
  isTypeEnabled,
  NOTIFICATIONS_ENABLED_KEY,
  type NotificationBatchEvent,
  readNotificationPreferences,
} from '@/types/notification';
import { normalizeNotificationBatchWindowSecs } from './notificationSettingsService';

export const NOTIFICATION_BATCH_EVENT = 'notification:batch';
export const TOAST_SPACING_MS = 2000;
export const MIN_FETCH_SPACING_MS = 5000;
export const HISTORY_FETCH_LIMIT = 100;

type ToastKind = 'info' | 'success' | 'warning' | 'error';
const TOASTS: Record<string, readonly [ToastKind, number]> = {
  discovered: ['info', 3000],
  enqueued: ['success', 4000],
  uploading: ['info', 5000],
  completed: ['success', 4000],
  error: ['error', 8000],
  duplicate: ['info', 4000],
  invalid: ['warning', 5000],
  system: ['warning', 15000],
};
const OTHER_TOAST = ['info', 4000] as const;

function toastsSwitchedOn(): boolean {
  let stored: string | null;
  try {
    stored = localStorage.getItem(NOTIFICATIONS_ENABLED_KEY);
  } catch {
    return true;
  }
  if (stored === null) return true;
  try {
    return JSON.parse(stored) === true;
  } catch {
    return false;
  }
}

/** Shows one batch as a toast, unless the user switched toasts or its kind off. */
export function showBatchToast({ type, data }: NotificationBatchEvent): void {
  if (type === 'system') {
    // The program's own notice (a damaged database recreated): shown whatever the switches say.
    toast.warning(i18n.t(data?.message ?? '', { defaultValue: data?.message ?? '' }), { duration: TOASTS.system[1] });
    return;
  }
  if (!toastsSwitchedOn()) return;
  if (!isTypeEnabled(type, readNotificationPreferences())) return;
  const title = rebuildNotificationTitle(type, data?.count ?? 1, data?.target_name ?? '');
  const description =
    type === 'error' && data?.error_details
      ? i18n.t(data.error_details, { defaultValue: data.error_details })
      : rebuildNotificationMessage(data?.preview, data?.count ?? 0);
  let style = TOASTS[type];
  if (!Object.hasOwn(TOASTS, type)) {
    console.warn('[NotificationListener] Tipo desconhecido:', type);
    style = OTHER_TOAST;
  }
  const [kind, duration] = style;
  toast[kind](title, { description, duration });
}

function logBatch({ type, data }: NotificationBatchEvent): void {
  if (type === 'error') {
    console.error('[NotificationListener] lote de erros:', {
      title: data?.title,
      message: data?.message,
      error_details: data?.error_details,
      count: data?.count,
      target_name: data?.target_name,
      files: data?.files?.map(({ name, size, path }) => ({ name, size, path })),
    });
  } else {
    console.info('[NotificationListener] lote recebido:', type, data?.count);
  }
}

/** Fetches the newest `limit` notifications of the history (only the unread ones, if asked). */
export type HistoryRefresh = (limit: number, onlyUnread: boolean) => void;

/**
 * Turns the back end's notification batches into toasts at least 2 s apart, in arrival order,
 * and refreshes the history once the batches stop coming.
 */
export function createNotificationListener(refreshHistory: HistoryRefresh, now: () => number = Date.now) {
  let unlisten: UnlistenFn | null = null;
  let starting = false;
  const queue: NotificationBatchEvent[] = [];
  let toastTimer: ReturnType<typeof setTimeout> | null = null;
  let lastToastAt = Number.NEGATIVE_INFINITY;
  let fetchTimer: ReturnType<typeof setTimeout> | null = null;
  let lastFetchAt = Number.NEGATIVE_INFINITY;
  let fetchDelayMs = normalizeNotificationBatchWindowSecs(undefined) * 1000;

  const scheduleToast = () => {
    if (toastTimer !== null) return;
    toastTimer = setTimeout(() => {
      toastTimer = null;
      const item = queue.shift();
      // A kind that shows nothing still takes its turn.
      lastToastAt = now();
      if (item) {
        try {
          showBatchToast(item);
        } catch (e) {
          console.error('[NotificationListener] erro ao mostrar notificação:', e);
        }
      }
      if (queue.length > 0) scheduleToast();
    }, Math.max(0, TOAST_SPACING_MS - (now() - lastToastAt)));
  };

  const scheduleFetch = () => {
    if (fetchTimer !== null) clearTimeout(fetchTimer);
    const sinceLast = now() - lastFetchAt;
    const delay = sinceLast < MIN_FETCH_SPACING_MS ? Math.max(fetchDelayMs, MIN_FETCH_SPACING_MS - sinceLast) : fetchDelayMs;
    fetchTimer = setTimeout(() => {
      fetchTimer = null;
      lastFetchAt = now();
      refreshHistory(HISTORY_FETCH_LIMIT, false);
    }, delay);
  };

  const onBatch = (payload: NotificationBatchEvent) => {
    logBatch(payload);
    queue.push(payload);
    scheduleToast();
    scheduleFetch();
  };

  return {
    async start(): Promise<void> {
      if (unlisten) {
        console.info('[NotificationListener] Já está escutando');
        return;
      }
      if (starting) {
        console.info('[NotificationListener] Start já em andamento');
        return;
      }
      starting = true;
      try {
        unlisten = await listen<NotificationBatchEvent>(NOTIFICATION_BATCH_EVENT, ({ payload }) => onBatch(payload));
      } catch (e) {
        console.error('[NotificationListener] erro ao registrar listener:', e);
      } finally {
        starting = false;
      }
    },
    stop(): void {
      if (toastTimer !== null) clearTimeout(toastTimer);
      toastTimer = null;
      queue.length = 0;
      unlisten?.();
      unlisten = null;
    },
    setFetchDebounceSecs(secs: unknown): void {
      fetchDelayMs = normalizeNotificationBatchWindowSecs(secs) * 1000;
    },
    isListening: () => unlisten !== null,
  };
}
