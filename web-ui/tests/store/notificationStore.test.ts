import { beforeEach, describe, expect, it, vi } from 'vitest';
import { useNotificationStore } from '@/store/notificationStore';
import { NOTIFICATION_PREFERENCES_KEY, type StoredNotification } from '@/types/notification';
import { scriptShell } from '../support/scripted';

const initial = useNotificationStore.getState();
beforeEach(() => {
  useNotificationStore.setState(initial, true);
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

let seq = 0;
const stored = (type: string, read = false, data: unknown = { title: 't', message: 'm', count: 1, target_name: 'Casamento' }) => ({
  id: `n-${++seq}`,
  type,
  data: typeof data === 'string' ? data : JSON.stringify(data),
  target_id: '42',
  read_at: read ? '2026-05-10T10:00:00Z' : null,
  created_at: '2026-05-10T09:00:00Z',
});
const kinds = (list: { type: string }[]) => list.map((n) => n.type);
const store = () => useNotificationStore.getState();

describe('fetchNotifications', () => {
  it('asks for twice the limit, leaves out hidden kinds, then cuts to the limit', async () => {
    const rows = [stored('uploading'), stored('duplicate'), ...Array.from({ length: 60 }, () => stored('completed'))];
    const shell = scriptShell({ get_notifications: () => rows });
    await store().fetchNotifications(50);
    expect(shell.callsOf('get_notifications')).toEqual([{ limit: 100, onlyUnread: false }]);
    expect(store().notifications).toHaveLength(50);
    expect(new Set(kinds(store().notifications))).toEqual(new Set(['completed']));
  });

  it.each([
    ['no stored preferences', null, ['discovered', 'enqueued', 'completed', 'error', 'invalid']],
    ['duplicate switched on, completed off', { duplicate: true, completed: false }, ['discovered', 'enqueued', 'error', 'duplicate', 'invalid']],
    ['preferences that do not parse', '{oops', ['discovered', 'enqueued', 'uploading', 'completed', 'error', 'duplicate', 'invalid']],
  ])('lists the kinds enabled by %s', async (_, prefs, expected) => {
    if (prefs !== null) localStorage.setItem(NOTIFICATION_PREFERENCES_KEY, typeof prefs === 'string' ? prefs : JSON.stringify(prefs));
    const all = ['discovered', 'enqueued', 'uploading', 'completed', 'error', 'duplicate', 'invalid'];
    scriptShell({ get_notifications: () => all.map((t) => stored(t)) });
    await store().fetchNotifications();
    expect(kinds(store().notifications)).toEqual(expected);
  });

  it('show-hidden lists every kind and the counter counts only listed unread entries', async () => {
    scriptShell({ get_notifications: () => [stored('duplicate'), stored('completed', true), stored('uploading')] });
    await store().fetchNotifications();
    expect(store().unreadCount).toBe(0);
    await store().setShowHidden(true);
    expect(kinds(store().notifications)).toEqual(['duplicate', 'completed', 'uploading']);
    expect(store().unreadCount).toBe(2);
  });

  it('keeps an entry whose data does not parse, with the substitute texts', async () => {
    scriptShell({ get_notifications: () => [stored('error', false, '{not json')] });
    await store().fetchNotifications();
    expect(store().notifications[0].data).toEqual({
      title: 'Erro ao carregar notificação',
      message: 'Dados corrompidos',
      count: 0,
      files: [],
      preview: [],
      target_name: '',
    });
  });

  it('a failed fetch keeps the list and clears the loading flag', async () => {
    scriptShell({ get_notifications: () => [stored('completed')] });
    await store().fetchNotifications();
    scriptShell({ get_notifications: () => Promise.reject('Erro ao executar query: locked') });
    await store().fetchNotifications();
    expect(store()).toMatchObject({ unreadCount: 1, isLoading: false });
    expect(store().notifications).toHaveLength(1);
  });
});

describe('marking as read', () => {
  it('lowers the counter only for an unread entry, and not when the command fails', async () => {
    const rows = [stored('completed'), stored('completed', true)];
    let fail = false;
    scriptShell({
      get_notifications: () => rows,
      mark_notification_as_read: () => (fail ? Promise.reject('Erro ao atualizar notificação: x') : null),
      mark_all_notifications_as_read: () => null,
    });
    await store().fetchNotifications();
    await store().markAsRead(rows[1].id);
    expect(store().unreadCount).toBe(1);
    fail = true;
    await store().markAsRead(rows[0].id);
    expect(store().unreadCount).toBe(1);
    fail = false;
    await store().markAsRead(rows[0].id);
    expect(store().unreadCount).toBe(0);
    expect(store().notifications[0].read_at).not.toBeNull();
    expect(store().notifications[1].read_at).toBe('2026-05-10T10:00:00Z');
  });
});

describe('clearAll', () => {
  it('deletes again when a notification was stored between the delete and the check', async () => {
    let rows: StoredNotification[] = [stored('completed')];
    const shell = scriptShell({
      clear_all_notifications: () => {
        rows = shell.callsOf('clear_all_notifications').length === 1 ? [stored('enqueued')] : [];
        return null;
      },
      get_notifications: () => rows,
    });
    await expect(store().clearAll()).resolves.toBe(true);
    expect(shell.callsOf('clear_all_notifications')).toHaveLength(2);
    expect(shell.callsOf('get_notifications')).toEqual([{ limit: 10, onlyUnread: false }]);
    expect(store()).toMatchObject({ notifications: [], unreadCount: 0 });
  });

  it('on failure shows the stored list unfiltered and throws the error', async () => {
    const shell = scriptShell({
      clear_all_notifications: () => Promise.reject('database is locked'),
      get_notifications: () => [stored('duplicate'), stored('completed')],
    });
    await expect(store().clearAll()).rejects.toBe('database is locked');
    expect(shell.callsOf('get_notifications')).toEqual([{ limit: 100, onlyUnread: false }]);
    expect(kinds(store().notifications)).toEqual(['duplicate', 'completed']);
    expect(store().unreadCount).toBe(2);
  });
});

describe('look-ups', () => {
  it.each([
    ['getFilesByStatus', () => store().getFilesByStatus('42', 'duplicate'), 'get_files_by_status', { targetId: '42', status: 'duplicate', limit: 100 }, []],
    ['getFileChecksumInfoByPath', () => store().getFileChecksumInfoByPath('/f/a.jpg'), 'get_file_checksum_info_by_path', { path: '/f/a.jpg' }, null],
    ['getDuplicateLocations', () => store().getDuplicateLocations('a.jpg'), 'get_duplicate_locations', { fileName: 'a.jpg', checksum: null }, []],
  ])('%s sends its keys and answers an empty value on failure', async (_, call, cmd, args, empty) => {
    const shell = scriptShell({ [cmd]: () => Promise.reject('boom') });
    await expect(call()).resolves.toEqual(empty);
    expect(shell.callsOf(cmd)).toEqual([args]);
  });
});
