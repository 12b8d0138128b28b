import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import i18n from '@/i18n';
import { formatDuration, formatSpeed, formatWorkers, workerFigures } from '@/pages/metrics/metricsFormat';
import {
  filterNotifications,
  formatDialogSize,
  groupByTarget,
  isIgnoredFilesNotification,
  kindCounts,
  parseSearchResults,
  previewLine,
  shownMessage,
  shownTitle,
  type ShownNotification,
} from '@/pages/notifications/notificationView';
import {
  clearAllText,
  NOTIFICATION_KINDS_KEY,
  NOTIFICATIONS_SWITCH_KEY,
  platformLabel,
  readNotificationSwitches,
  readNotificationsOn,
  SUPPORT_URL,
  writeNotificationSwitches,
} from '@/pages/settings/settingsModel';

beforeEach(async () => {
  await i18n.changeLanguage('pt');
});

afterEach(async () => {
  await i18n.changeLanguage('pt');
});

describe('metric formats', () => {
  it.each([
    [3_725_000, '1h 2m'],
    [59_999, '59s'],
    [61_000, '1m 1s'],
    [null, '-'],
    [0, '-'],
    [-5, '-'],
  ])('duration %s → %s', (ms, text) => expect(formatDuration(ms)).toBe(text));

  it.each([
    [1_048_576, '1,0 MB/s'],
    [1_023, '1.023 B/s'],
    [1_536, '1,5 KB/s'],
    [null, '-'],
    [0, '-'],
  ])('speed %s → %s', (bps, text) => expect(formatSpeed(bps)).toBe(text));

  it.each([
    [2.5, 2, 3, '2.5 (2-3)'],
    [3, 3, 3, '3.0'],
    [2, null, 4, '2.0'],
    [null, 1, 2, '-'],
  ])('workers avg %s min %s max %s → %s', (avg, min, max, text) => expect(formatWorkers(avg, min, max)).toBe(text));

  it('the workers tooltip shows "-" for a missing figure', () => {
    expect(workerFigures(2, null, 3)).toEqual({ avg: '2.0', min: '-', max: '3' });
  });
});

const note = (over: Partial<Omit<ShownNotification, 'data'>> & { data?: Partial<ShownNotification['data']> }): ShownNotification => ({
  id: over.id ?? 'n',
  type: over.type ?? 'completed',
  target_id: over.target_id === undefined ? 't1' : over.target_id,
  read_at: over.read_at ?? null,
  created_at: over.created_at ?? '2026-12-10 12:00:00',
  data: { title: 'x', message: '', count: 1, target_name: 'Casamento', ...over.data },
});

const noFilters = { onlyUnread: false, kinds: [] as string[], dateFrom: '', dateTo: '', text: '' };
const shown = (n: ShownNotification) => ({ title: shownTitle(n), message: shownMessage(n, i18n.t, (k) => i18n.exists(k)) });

describe('notification filters', () => {
  it('combines unread, kinds and the local period; an unreadable date passes', () => {
    const list = [
      note({ id: 'a', type: 'error' }),
      note({ id: 'b', type: 'invalid', read_at: '2026-12-10 13:00:00' }),
      note({ id: 'c', type: 'completed' }),
      note({ id: 'd', type: 'error', created_at: 'garbage' }),
      // 02:59:59 UTC is 23:59:59 of the day before in the test zone (UTC-3).
      note({ id: 'e', type: 'error', created_at: '2026-12-11 02:59:59' }),
      note({ id: 'f', type: 'error', created_at: '2026-12-11 03:00:00' }),
    ];
    const ids = (f: Partial<typeof noFilters>) => filterNotifications(list, { ...noFilters, ...f }, shown).map((n) => n.id);
    expect(ids({ kinds: ['error', 'invalid'] })).toEqual(['a', 'b', 'd', 'e', 'f']);
    expect(ids({ onlyUnread: true, kinds: ['error', 'invalid'] })).toEqual(['a', 'd', 'e', 'f']);
    expect(ids({ dateFrom: '2026-12-10', dateTo: '2026-12-10' })).toEqual(['a', 'b', 'c', 'd', 'e']);
    expect(ids({ dateFrom: '2026-12-11' })).toEqual(['d', 'f']);
  });

  it('matches the text on the shown texts in the interface language, file names and details', async () => {
    await i18n.changeLanguage('en');
    const list = [
      note({ id: 'a', data: { count: 3 } }),
      note({ id: 'b', type: 'error', data: { files: [{ name: 'IMG_0042.CR2', size: 1, path: '/p' }] } }),
      note({ id: 'c', type: 'error', target_id: null, data: { target_name: null, error_details: 'Disk quota exceeded' } }),
    ];
    const ids = (text: string) => filterNotifications(list, { ...noFilters, text }, shown).map((n) => n.id);
    expect(ids('FILES UPLOADED')).toEqual(['a']);
    expect(ids('img_0042')).toEqual(['b']);
    expect(ids('quota')).toEqual(['c']);
    expect(ids('   ')).toEqual(['a', 'b', 'c']);
  });

  it('counts kinds over the whole list and groups by target in first-seen order', () => {
    const list = [
      note({ id: 'a', target_id: 't2', data: { target_name: 'Formatura' } }),
      note({ id: 'b', target_id: null, type: 'error', read_at: 'x', data: { target_name: null } }),
      note({ id: 'c', target_id: 't2', type: 'error' }),
      note({ id: 'd', target_id: null, type: 'invalid' }),
    ];
    expect(kindCounts(list)).toEqual({ completed: 1, error: 2, invalid: 1 });
    expect(groupByTarget(list).map((g) => [g.key, g.name, g.items.map((n) => n.id).join(''), g.unread])).toEqual([
      ['t2', 'Formatura', 'ac', 2],
      ['', null, 'bd', 1],
    ]);
  });
});

describe('shown texts', () => {
  it('counts the remaining names from the shown ones: three in a row, two in a group', () => {
    const data = { title: '', message: '', count: 5, preview: ['a.jpg', 'b.jpg', 'c.jpg'] };
    expect(previewLine(data)).toEqual({ names: 'a.jpg, b.jpg, c.jpg', more: 2 });
    expect(previewLine(data, 2)).toEqual({ names: 'a.jpg, b.jpg', more: 3 });
    expect(previewLine({ ...data, count: 2 }, 2)).toEqual({ names: 'a.jpg, b.jpg', more: 0 });
    expect(previewLine({ ...data, preview: [] })).toBeNull();
  });

  it('rebuilds the title from count and target, and translates known error details', async () => {
    expect(shownTitle(note({ data: { count: 4 } }))).toBe('4 arquivos enviados para Casamento');
    const err = note({ type: 'error', data: { error_details: 'Erro desconhecido', preview: ['a.jpg'] } });
    await i18n.changeLanguage('en');
    expect(shownMessage(err, i18n.t, (k) => i18n.exists(k))).toBe('Unknown error');
    const unknown = note({ type: 'error', data: { error_details: 'no such key here', preview: ['a.jpg'], count: 1 } });
    expect(shownMessage(unknown, i18n.t, (k) => i18n.exists(k))).toBe('a.jpg');
  });

  it.each([
    ['ignorado in the message', { message: 'Arquivo IGNORADO pelo filtro' }, true],
    ['not queued', { message: 'x não foi enfileirado' }, true],
    ['upload preparing in the details', { error_details: 'Upload Preparing timed out' }, true],
    ['a plain error', { message: 'falhou' }, false],
  ])('ignored files: %s', (_, data, expected) => {
    const files = [{ name: 'a.jpg', size: 1, path: '/a.jpg' }];
    expect(isIgnoredFilesNotification(note({ type: 'error', data: { ...data, files } }))).toBe(expected);
  });

  it('an ignored-looking error without files is a plain error', () => {
    expect(isIgnoredFilesNotification(note({ type: 'error', data: { message: 'ignorado', files: [] } }))).toBe(false);
  });

  it.each([
    [0, '0 B'],
    [512, '512 B'],
    [1024, '1 KB'],
    [1536, '1.5 KB'],
    [5 * 1024 ** 3, '5 GB'],
    [3 * 1024 ** 4, '3072 GB'],
  ])('dialog size %s → %s', (bytes, text) => expect(formatDialogSize(bytes)).toBe(text));

  it('search results with unreadable data show "Erro"', () => {
    const [good, bad] = parseSearchResults([
      { ...note({ id: 'a' }), data: JSON.stringify({ title: 't', message: 'm', count: 2, target_name: 'X' }) },
      { ...note({ id: 'b' }), data: '{broken' },
    ]);
    expect(good.data.count).toBe(2);
    expect(bad.data).toEqual({ title: 'Erro', message: '', count: 0, target_name: '' });
  });
});

describe('settings switches in local storage', () => {
  it('fills missing kinds with their defaults and keeps stored ones', () => {
    localStorage.setItem(NOTIFICATION_KINDS_KEY, JSON.stringify({ discovered: false, duplicate: true }));
    const read = readNotificationSwitches();
    expect(read).toMatchObject({ discovered: false, duplicate: true, uploading: false, completed: true, system: true });
  });

  it('keeps the defaults for an unreadable object and writes the nine keys in order', () => {
    localStorage.setItem(NOTIFICATION_KINDS_KEY, '{nope');
    const read = readNotificationSwitches();
    expect(read.uploading).toBe(false);
    writeNotificationSwitches({ ...read, sound: true });
    expect(Object.keys(JSON.parse(localStorage.getItem(NOTIFICATION_KINDS_KEY)!))).toEqual([
      'discovered', 'enqueued', 'uploading', 'completed', 'error', 'duplicate', 'invalid', 'sound', 'system',
    ]);
  });

  it.each([
    [null, true],
    ['false', false],
    ['true', true],
    ['"yes"', true],
  ])('the global switch stored as %s reads %s', (stored, on) => {
    if (stored !== null) localStorage.setItem(NOTIFICATIONS_SWITCH_KEY, stored);
    expect(readNotificationsOn()).toBe(on);
  });

  it('names the platform and builds the help link and clear-all warning', () => {
    expect([platformLabel('macos'), platformLabel('linux'), platformLabel('haiku'), platformLabel(undefined)]).toEqual([
      'macOS', 'Linux', 'haiku', 'N/A',
    ]);
    expect(new URL(SUPPORT_URL).pathname).toBe('/links/ajuda-email');
    expect(new URL(SUPPORT_URL).search).toBe('?text=Ol%C3%A1+estou+usando+uploader+e+preciso+de+ajuda');
    const text = clearAllText((k) => `<${k}>`);
    expect(text.split('\n')).toHaveLength(13);
    expect(text.split('\n')[1]).toBe('');
    expect(text.endsWith('<Esta ação é IRREVERSÍVEL!>')).toBe(true);
  });
});
