import { tKey } from '@/i18n/keys';
import { rebuildNotificationMessage, rebuildNotificationTitle } from '@/i18n/notificationRebuilder';
import { parseSqliteDate } from '@/lib/date';

// What the notification center shows of a stored notification, and how it filters and groups them.

export interface ShownFile {
  name: string;
  size: number;
  path: string;
}

export interface ShownData {
  title: string;
  message: string;
  count?: number;
  files?: ShownFile[];
  preview?: string[];
  target_name?: string | null;
  error_details?: string;
}

export interface ShownNotification {
  id: string;
  type: string;
  data: ShownData;
  target_id: string | null;
  read_at: string | null;
  created_at: string;
}

type BadgeVariant = 'default' | 'secondary' | 'destructive';

export const KIND_BADGES: Record<string, { label: string; variant: BadgeVariant }> = {
  discovered: { label: tKey('Descoberto'), variant: 'default' },
  enqueued: { label: tKey('Na Fila'), variant: 'secondary' },
  uploading: { label: tKey('Enviando'), variant: 'default' },
  completed: { label: tKey('Concluído'), variant: 'secondary' },
  error: { label: tKey('Erro'), variant: 'destructive' },
  duplicate: { label: tKey('Duplicado'), variant: 'secondary' },
  invalid: { label: tKey('Inválido'), variant: 'destructive' },
};

/** The filter chips, in the order they are shown. */
export const KIND_CHIPS = [
  { type: 'error', label: tKey('Erros') },
  { type: 'completed', label: tKey('Concluídos') },
  { type: 'discovered', label: tKey('Descobertos') },
  { type: 'enqueued', label: tKey('Na Fila') },
  { type: 'invalid', label: tKey('Inválidos') },
  { type: 'duplicate', label: tKey('Duplicados') },
] as const;

export function shownTitle(n: ShownNotification): string {
  return rebuildNotificationTitle(n.type, n.data.count ?? 1, n.data.target_name);
}

/** Error details when the dictionary knows them, else the rebuilt preview. */
export function shownMessage(n: ShownNotification, translate: (key: string) => string, hasKey: (key: string) => boolean): string {
  const details = n.data.error_details;
  if (n.type === 'error' && details && hasKey(details)) return translate(details);
  return rebuildNotificationMessage(n.data.preview, n.data.count ?? 0);
}

export interface NotificationFilters {
  onlyUnread: boolean;
  kinds: readonly string[];
  /** Local days as yyyy-mm-dd, empty when unset. */
  dateFrom: string;
  dateTo: string;
  /** Applied only without search results. */
  text: string;
}

function localDay(day: string, end: boolean): Date | null {
  const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(day);
  if (!match) return null;
  const [y, m, d] = [Number(match[1]), Number(match[2]) - 1, Number(match[3])];
  return end ? new Date(y, m, d, 23, 59, 59, 999) : new Date(y, m, d, 0, 0, 0, 0);
}

export function filterNotifications<T extends ShownNotification>(
  list: readonly T[],
  filters: NotificationFilters,
  shown: (n: T) => { title: string; message: string },
): T[] {
  const from = filters.dateFrom ? localDay(filters.dateFrom, false) : null;
  const to = filters.dateTo ? localDay(filters.dateTo, true) : null;
  const text = filters.text.trim().toLowerCase();
  return list.filter((n) => {
    if (filters.onlyUnread && n.read_at) return false;
    if (filters.kinds.length > 0 && !filters.kinds.includes(n.type)) return false;
    if (from || to) {
      const at = parseSqliteDate(n.created_at);
      if (at) {
        if (from && at < from) return false;
        if (to && at > to) return false;
      }
    }
    if (!text) return true;
    const { title, message } = shown(n);
    const haystack = [title, message, n.data.target_name ?? '', ...(n.data.files ?? []).map((f) => f.name), n.data.error_details ?? ''];
    return haystack.some((s) => String(s).toLowerCase().includes(text));
  });
}

/** Counts per kind over the whole list. */
export function kindCounts(list: readonly ShownNotification[]): Record<string, number> {
  const counts: Record<string, number> = {};
  for (const n of list) counts[n.type] = (counts[n.type] ?? 0) + 1;
  return counts;
}

export interface NotificationGroup<T> {
  key: string;
  name: string | null;
  items: T[];
  unread: number;
}

/** Groups by target in the order of each group's first notification; no target is one group. */
export function groupByTarget<T extends ShownNotification>(list: readonly T[]): NotificationGroup<T>[] {
  const groups = new Map<string, NotificationGroup<T>>();
  for (const n of list) {
    const key = n.target_id ?? '';
    let group = groups.get(key);
    if (!group) groups.set(key, (group = { key, name: n.data.target_name || null, items: [], unread: 0 }));
    group.items.push(n);
    if (!n.read_at) group.unread += 1;
  }
  return [...groups.values()];
}

/** The preview names shown (all in a list row, two in a group) and how many more there are. */
export function previewLine(data: ShownData, shownCount?: number): { names: string; more: number } | null {
  const preview = data.preview ?? [];
  if (preview.length === 0) return null;
  const names = shownCount === undefined ? preview : preview.slice(0, shownCount);
  const count = data.count ?? 0;
  const base = shownCount === undefined ? preview.length : shownCount;
  return { names: names.join(', '), more: count > base ? count - base : 0 };
}

export function isIgnoredFilesNotification(n: ShownNotification): boolean {
  if (n.type !== 'error' || (n.data.files ?? []).length === 0) return false;
  const message = (n.data.message ?? '').toLowerCase();
  const details = (n.data.error_details ?? '').toLowerCase();
  return message.includes('ignorado') || message.includes('não foi enfileirado') || details.includes('upload preparing');
}

const DIALOG_UNITS = ['B', 'KB', 'MB', 'GB'] as const;

export function formatDialogSize(bytes: number): string {
  if (!bytes || bytes <= 0) return '0 B';
  const unit = Math.min(Math.floor(Math.log(bytes) / Math.log(1024)), DIALOG_UNITS.length - 1);
  const value = (bytes / 1024 ** unit).toFixed(1).replace(/\.0$/, '');
  return `${value} ${DIALOG_UNITS[unit]}`;
}

const UNREADABLE: ShownData = { title: 'Erro', message: '', count: 0, target_name: '' };

/** Search results carry their data as JSON text. */
export function parseSearchResults(rows: readonly { data: unknown }[]): ShownNotification[] {
  return rows.map((row) => {
    let data: ShownData;
    try {
      data = typeof row.data === 'string' ? (JSON.parse(row.data) as ShownData) : (row.data as ShownData);
      if (!data || typeof data !== 'object') throw new Error('not an object');
    } catch {
      data = { ...UNREADABLE };
    }
    return { ...(row as unknown as ShownNotification), data };
  });
}
