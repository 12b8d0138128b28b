import { toast } from 'sonner';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import i18n from '@/i18n';
import {
  createNotificationListener,
  NOTIFICATION_BATCH_EVENT,
  showBatchToast,
} from '@/services/notificationListenerService';
import {
  applyNotificationBatchWindowSecs,
  loadNotificationAdvancedSettings,
  normalizeNotificationBatchWindowSecs,
  saveNotificationAdvancedSettings,
} from '@/services/notificationSettingsService';
import { useNotificationStore } from '@/store/notificationStore';
import { NOTIFICATION_PREFERENCES_KEY, NOTIFICATIONS_ENABLED_KEY } from '@/types/notification';
import { scriptShell } from '../support/scripted';

vi.mock('sonner', () => ({ toast: { info: vi.fn(), success: vi.fn(), error: vi.fn(), warning: vi.fn() } }));

const shown = (): Record<string, unknown>[] =>
  (['info', 'success', 'error', 'warning'] as const)
    .flatMap((kind) => vi.mocked(toast[kind]).mock.calls.map((c, i) => ({ kind, title: c[0], order: vi.mocked(toast[kind]).mock.invocationCallOrder[i], ...(c[1] as object) })))
    .sort((a, b) => a.order - b.order)
    .map(({ order: _, ...rest }) => rest);

beforeEach(async () => {
  await i18n.changeLanguage('pt');
  for (const kind of ['info', 'success', 'error', 'warning'] as const) vi.mocked(toast[kind]).mockClear();
  vi.spyOn(console, 'info').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

describe('normalizeNotificationBatchWindowSecs', () => {
  it.each([
    ['abc', 30],
    [undefined, 30],
    [null, 30],
    ['', 30],
    [Number.NaN, 30],
    ['2', 5],
    ['999', 300],
    [1000, 300],
    ['12.7', 12],
    [12.7, 13],
    ['45s', 45],
  ])('%j gives %i', (value, expected) => {
    expect(normalizeNotificationBatchWindowSecs(value)).toBe(expected);
  });
});

describe('batch window settings', () => {
  it('loads the stored text normalised, and 30 without one', async () => {
    scriptShell({ get_preference: (a) => (a.key === 'notification_batch_window_secs' ? '12.7' : null) });
    await expect(loadNotificationAdvancedSettings()).resolves.toEqual({ batchWindowSecs: 12 });
    scriptShell({ get_preference: () => null });
    await expect(loadNotificationAdvancedSettings()).resolves.toEqual({ batchWindowSecs: 30 });
  });

  it('saves the normalised value as text, then answers what the back end applied', async () => {
    const shell = scriptShell({ set_preference: () => null, set_notification_batch_window_secs: () => 400 });
    await expect(saveNotificationAdvancedSettings({ batchWindowSecs: 2 })).resolves.toEqual({ batchWindowSecs: 300 });
    expect(shell.callsOf('set_preference')).toEqual([{ key: 'notification_batch_window_secs', value: '5' }]);
    expect(shell.callsOf('set_notification_batch_window_secs')).toEqual([{ batchWindowSecs: 5 }]);
  });

  it('answers the value sent when the back end answers no number, and passes failures on', async () => {
    scriptShell({ set_notification_batch_window_secs: () => null });
    await expect(applyNotificationBatchWindowSecs('60')).resolves.toBe(60);
    scriptShell({ set_notification_batch_window_secs: () => Promise.reject('no db') });
    await expect(applyNotificationBatchWindowSecs(60)).rejects.toBe('no db');
  });
});

describe('showBatchToast', () => {
  const batch = (type: string, data: object = {}) => ({ type, data: { count: 2, target_name: 'Casamento', preview: ['a.jpg', 'b.jpg'], ...data } });

  it.each([
    ['discovered', 'info', 3000],
    ['enqueued', 'success', 4000],
    ['completed', 'success', 4000],
    ['error', 'error', 8000],
    ['invalid', 'warning', 5000],
    ['something-new', 'info', 4000],
  ])('%s shows as %s for %i ms', (type, kind, duration) => {
    showBatchToast(batch(type));
    expect(shown()).toMatchObject([{ kind, duration, description: 'a.jpg, b.jpg' }]);
  });

  it.each([
    ['no preferences: uploading and duplicate stay quiet', null, null, ['discovered', 'completed']],
    ['duplicate switched on', null, { duplicate: true }, ['discovered', 'completed', 'duplicate']],
    ['completed switched off', null, { completed: false }, ['discovered']],
    ['preferences that do not parse show everything', null, '{x', ['discovered', 'uploading', 'completed', 'duplicate']],
    ['toasts switched off', 'false', null, []],
    ['an unreadable global switch hides toasts', 'yes', null, []],
    ['toasts switched on', 'true', null, ['discovered', 'completed']],
  ])('%s', (_, global, prefs, expected) => {
    if (global !== null) localStorage.setItem(NOTIFICATIONS_ENABLED_KEY, global);
    if (prefs !== null) localStorage.setItem(NOTIFICATION_PREFERENCES_KEY, typeof prefs === 'string' ? prefs : JSON.stringify(prefs));
    const types = ['discovered', 'uploading', 'completed', 'duplicate'];
    for (const type of types) showBatchToast(batch(type, { count: types.indexOf(type) + 1 }));
    const counts = shown().map((t) => t.title);
    expect(counts).toEqual(expected.map((type) => showTitle(type, types.indexOf(type) + 1)));
  });

  it.each([
    ['with toasts switched on', null],
    ['even with toasts and system notices switched off', 'false'],
  ])('the notice of a recreated database shows as a warning with its own text, %s', (_, global) => {
    const text = 'O banco local estava danificado e foi recriado; as pastas monitoradas precisam ser escolhidas de novo.';
    if (global !== null) {
      localStorage.setItem(NOTIFICATIONS_ENABLED_KEY, global);
      localStorage.setItem(NOTIFICATION_PREFERENCES_KEY, JSON.stringify({ system: false }));
    }
    showBatchToast({ type: 'system', data: { title: 'Banco local recriado', message: text, count: 0 } });
    expect(shown()).toMatchObject([{ kind: 'warning', title: text }]);
  });

  it('an error batch shows its details, translated when they are a dictionary key', () => {
    showBatchToast(batch('error', { error_details: 'Permission denied (os error 13)' }));
    expect(shown()[0].description).toBe('Permission denied (os error 13)');
  });
});

// Titles as the rebuilder writes them in Portuguese.
function showTitle(type: string, count: number) {
  const titles: Record<string, [string, string]> = {
    discovered: ['1 arquivo detectado', `${count} arquivos detectados`],
    uploading: ['Enviando 1 arquivo', `Enviando ${count} arquivos`],
    completed: ['1 arquivo enviado', `${count} arquivos enviados`],
    duplicate: ['1 duplicata ignorada', `${count} duplicatas ignoradas`],
  };
  return `${titles[type][count === 1 ? 0 : 1]} para Casamento`;
}

// the history refresh the interface's own listener makes
const refreshHistory = (limit: number, onlyUnread: boolean) => void useNotificationStore.getState().fetchNotifications(limit, onlyUnread);

describe('notification listener', () => {
  beforeEach(() => vi.useFakeTimers({ now: 1_000_000 }));
  afterEach(() => vi.useRealTimers());

  const setup = () => {
    const shell = scriptShell({ get_notifications: () => [] });
    const listener = createNotificationListener(refreshHistory);
    listener.setFetchDebounceSecs(5);
    return { shell, listener };
  };
  const emit = (shell: ReturnType<typeof setup>['shell'], type: string, count: number) =>
    shell.emit(NOTIFICATION_BATCH_EVENT, { type, data: { count, target_name: 'Casamento' } });

  it('five batches within a second give five toasts 2 s apart in order and one history fetch one window after the last', async () => {
    const { shell, listener } = setup();
    await listener.start();
    const times: number[] = [];
    vi.mocked(toast.success).mockImplementation((() => times.push(Date.now())) as never);
    for (let i = 1; i <= 5; i++) {
      emit(shell, 'completed', i);
      await vi.advanceTimersByTimeAsync(200);
    }
    await vi.advanceTimersByTimeAsync(12_000);
    expect(shown().map((t) => t.title)).toEqual([1, 2, 3, 4, 5].map((n) => showTitle('completed', n)));
    expect(times.map((t, i) => (i === 0 ? 0 : t - times[i - 1]))).toEqual([0, 2000, 2000, 2000, 2000]);
    expect(shell.callsOf('get_notifications')).toEqual([{ limit: 200, onlyUnread: false }]);
    vi.mocked(toast.success).mockReset();
  });

  it('a suppressed kind still takes its 2 s turn, and is still fetched', async () => {
    const { shell, listener } = setup();
    await listener.start();
    emit(shell, 'completed', 1);
    emit(shell, 'duplicate', 2);
    emit(shell, 'completed', 3);
    await vi.advanceTimersByTimeAsync(0);
    expect(shown()).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(2000);
    expect(shown()).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(2000);
    expect(shown().map((t) => t.title)).toEqual([showTitle('completed', 1), showTitle('completed', 3)]);
    await vi.advanceTimersByTimeAsync(5000);
    expect(shell.callsOf('get_notifications')).toHaveLength(1);
  });

  it('keeps at least 5 s between history fetches', async () => {
    const { shell, listener } = setup();
    listener.setFetchDebounceSecs(0);
    await listener.start();
    emit(shell, 'completed', 1);
    await vi.advanceTimersByTimeAsync(5000);
    expect(shell.callsOf('get_notifications')).toHaveLength(1);
    emit(shell, 'completed', 1);
    await vi.advanceTimersByTimeAsync(4000);
    expect(shell.callsOf('get_notifications')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1000);
    expect(shell.callsOf('get_notifications')).toHaveLength(2);
  });

  it('starts once, and stop drops the queued toasts and the subscription', async () => {
    const { shell, listener } = setup();
    await Promise.all([listener.start(), listener.start()]);
    await listener.start();
    expect(shell.callsOf('plugin:event|listen')).toHaveLength(1);
    emit(shell, 'completed', 1);
    emit(shell, 'completed', 2);
    await vi.advanceTimersByTimeAsync(0);
    listener.stop();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(shown()).toHaveLength(1);
    expect(shell.listening()).toEqual([]);
    await listener.start();
    expect(shell.listening()).toEqual([NOTIFICATION_BATCH_EVENT]);
  });

  it('a failed registration leaves it not listening, and a later start tries again', async () => {
    const shell = scriptShell({});
    const listener = createNotificationListener(refreshHistory);
    shell.handle('plugin:event|listen', () => Promise.reject('no events'));
    await listener.start();
    expect(listener.isListening()).toBe(false);
    shell.handle('plugin:event|listen', () => 1);
    await listener.start();
    expect(listener.isListening()).toBe(true);
  });
});

describe('start once the database is ready', () => {
  it('starts listening, then fetches the unread history, even when the window cannot be applied', async () => {
    const { notificationListenerService, startNotificationsOnceReady } = await import('@/store/notificationListener');
    const shell = scriptShell({
      get_notifications: () => [],
      get_preference: () => '60',
      set_notification_batch_window_secs: () => Promise.reject('Banco não inicializado'),
    });
    const stop = startNotificationsOnceReady();
    await vi.waitFor(() => expect(shell.callsOf('get_notifications')).toHaveLength(1));
    expect(notificationListenerService.isListening()).toBe(true);
    // 50 unread asked as twice the limit
    expect(shell.callsOf('get_notifications')).toEqual([{ limit: 100, onlyUnread: true }]);
    const order = shell.calls.map((c) => c.cmd).filter((cmd) => cmd === 'plugin:event|listen' || cmd === 'get_notifications');
    expect(order).toEqual(['plugin:event|listen', 'get_notifications']);
    expect(console.warn).toHaveBeenCalledWith('⚠️ Erro ao aplicar configurações avançadas de notificação:', 'Banco não inicializado');
    stop();
    expect(notificationListenerService.isListening()).toBe(false);
  });
});
