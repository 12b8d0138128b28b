import { tKey } from '@/i18n/keys';
import { localDateToUtcEnd, localDateToUtcStart } from '@/lib/date';
import {
  QUEUE_STATUS_GROUPS,
  type QueueStatusGroup,
  queueStatusGroupOf,
  toQueueStatusQuery,
} from '@/lib/queueStatusFilters';
import type { QueueItemsQueryParams, QueueStats } from '@/types/queue';
import { toQueueStats } from '@/lib/queueStats';

/** The global queue's query: every target's uploads, the one wire shape of the uploads list. */
export type UploadsQueryParams = Omit<QueueItemsQueryParams, 'monitoring_id'>;

export type SizeClass = '' | 'small' | 'medium' | 'large' | 'xlarge';
export type Origin = 'all' | 'manual' | 'monitoring';

export interface QueuePanelState {
  search: string;
  statuses: string[];
  targetId: string;
  origin: Origin;
  dateFrom: string;
  dateTo: string;
  sizeClass: SizeClass;
  mediaType: '' | 'photo' | 'video';
}

export const emptyPanel = (statuses: string[] = []): QueuePanelState => ({
  search: '',
  statuses,
  targetId: '',
  origin: 'all',
  dateFrom: '',
  dateTo: '',
  sizeClass: '',
  mediaType: '',
});

const MiB = 1024 * 1024;
export const SIZE_BOUNDS: Record<Exclude<SizeClass, ''>, { min_size?: number; max_size?: number }> = {
  small: { max_size: MiB },
  medium: { min_size: MiB, max_size: 10 * MiB },
  large: { min_size: 10 * MiB, max_size: 100 * MiB },
  xlarge: { min_size: 100 * MiB },
};

export const PANEL_KEYS = [
  'search',
  'status',
  'target_id',
  'monitoring_only',
  'manual_only',
  'date_from',
  'date_to',
  'min_size',
  'max_size',
  'media_type',
] as const satisfies readonly (keyof UploadsQueryParams)[];

/** The query with every panel-controlled filter replaced by the panel's values, back at page 1. */
export function applyPanel(params: UploadsQueryParams, panel: QueuePanelState): UploadsQueryParams {
  const next: UploadsQueryParams = { ...params, page: 1 };
  for (const key of PANEL_KEYS) delete next[key];
  const search = panel.search.trim();
  if (search) next.search = search;
  const status = toQueueStatusQuery(panel.statuses);
  if (status) next.status = status;
  if (panel.targetId) next.target_id = panel.targetId;
  if (panel.dateFrom) next.date_from = localDateToUtcStart(panel.dateFrom);
  if (panel.dateTo) next.date_to = localDateToUtcEnd(panel.dateTo);
  if (panel.mediaType) next.media_type = panel.mediaType;
  if (panel.origin === 'manual') next.manual_only = true;
  if (panel.origin === 'monitoring') next.monitoring_only = true;
  if (panel.sizeClass) Object.assign(next, SIZE_BOUNDS[panel.sizeClass]);
  return next;
}

export function countActiveFilters(params: UploadsQueryParams): number {
  return PANEL_KEYS.filter((key) => params[key] !== undefined && params[key] !== '' && params[key] !== false).length;
}

export type QueueCounters = QueueStats;

/** The counters when their own fetch failed: the page's rows by group, the reply's total, no sizes. */
export function countersFromRows(rows: readonly { status: string }[], total: number): QueueCounters {
  const counters = toQueueStats([]);
  counters.total = total;
  for (const row of rows) {
    const group = queueStatusGroupOf(row.status);
    if (group) counters[group] += 1;
  }
  return counters;
}

export const CANCELLABLE = ['pending', 'retrying'];
export const RETRYABLE = ['failed'];
export const CLEARABLE: readonly string[] = [...QUEUE_STATUS_GROUPS.failed, ...QUEUE_STATUS_GROUPS.cancelled];

/**
 * The selected ids whose last seen status is one of the given ones. The selection spans pages,
 * so the status of each selected id is kept from the page it was seen on.
 */
export function selectedWithStatus(selection: ReadonlyMap<string, string>, statuses: readonly string[]): string[] {
  return [...selection].filter(([, status]) => statuses.includes(status)).map(([id]) => id);
}

/** The selection's statuses brought up to date with a freshly loaded page. */
export function refreshSelectionStatuses(
  selection: ReadonlyMap<string, string>,
  rows: readonly { id: string; status: string }[],
): Map<string, string> {
  const next = new Map(selection);
  for (const row of rows) if (next.has(row.id)) next.set(row.id, row.status);
  return next;
}

export interface ToastMessage {
  kind: 'success' | 'info' | 'warning' | 'error';
  title: string;
  titleCount?: number;
  description?: string;
  descriptionCount?: number;
}

/** The toast after a cancel of n counted uploads that cancelled k. */
export function cancelOutcome(n: number, k: number): ToastMessage {
  if (k <= 0) {
    return {
      kind: 'info',
      title: tKey('Nenhum upload selecionado podia ser cancelado'),
      description: tKey('Cancelar só afeta uploads pendentes ou retentando. Use "Limpar falhas" para remover falhas.'),
    };
  }
  const success: ToastMessage = { kind: 'success', title: tKey('{{count}} upload(s) cancelado(s)'), titleCount: k };
  if (k >= n) return success;
  return {
    ...success,
    description: tKey('{{count}} item(ns) ignorado(s). Use "Limpar falhas" para remover falhas.'),
    descriptionCount: n - k,
  };
}

export function retryOutcome(k: number): ToastMessage {
  return k > 0
    ? { kind: 'success', title: tKey('{{count}} upload(s) retentado(s)'), titleCount: k }
    : { kind: 'info', title: tKey('Nenhum upload podia ser retentado') };
}

export function clearOutcome(k: number): ToastMessage {
  return k > 0
    ? { kind: 'success', title: tKey('{{count}} falha(s) removida(s)'), titleCount: k }
    : { kind: 'info', title: tKey('Nenhuma falha encontrada para limpar') };
}

export type CounterCard = { label: string; group: QueueStatusGroup | null; count: keyof QueueCounters; size: keyof QueueCounters };

export const COUNTER_CARDS: readonly CounterCard[] = [
  { label: tKey('Total'), group: null, count: 'total', size: 'total_size' },
  { label: tKey('Pendentes'), group: 'pending', count: 'pending', size: 'pending_size' },
  { label: tKey('Enviando'), group: 'uploading', count: 'uploading', size: 'uploading_size' },
  { label: tKey('Concluídos'), group: 'done', count: 'done', size: 'done_size' },
  { label: tKey('Falhas'), group: 'failed', count: 'failed', size: 'failed_size' },
  { label: tKey('Cancelados'), group: 'cancelled', count: 'cancelled', size: 'cancelled_size' },
];
