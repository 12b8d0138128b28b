import { tKey } from '@/i18n/keys';

// The queue's status vocabulary; its order is the canonical order of every status list.
export const QUEUE_STATUS_OPTIONS = [
  { value: 'preparing', label: tKey('Preparando') },
  { value: 'pending', label: tKey('Pendente') },
  { value: 'uploading', label: tKey('Enviando') },
  { value: 'retrying', label: tKey('Retentando') },
  { value: 'done', label: tKey('Concluído') },
  { value: 'failed', label: tKey('Falhado') },
  { value: 'cancelled', label: tKey('Cancelado') },
] as const;

export type QueueStatus = (typeof QUEUE_STATUS_OPTIONS)[number]['value'];
export type QueueStatusGroup = 'pending' | 'uploading' | 'done' | 'failed' | 'cancelled';

export const QUEUE_STATUS_GROUPS: Record<QueueStatusGroup, readonly QueueStatus[]> = {
  pending: ['preparing', 'pending'],
  uploading: ['uploading', 'retrying'],
  done: ['done'],
  failed: ['failed'],
  cancelled: ['cancelled'],
};

const ORDER: readonly string[] = QUEUE_STATUS_OPTIONS.map((o) => o.value);

function canonical(statuses: readonly string[]): QueueStatus[] {
  return ORDER.filter((s) => statuses.includes(s)) as QueueStatus[];
}

export function parseQueueStatusQuery(text: string | null | undefined): QueueStatus[] {
  if (!text) return [];
  return canonical(text.split(',').map((part) => part.trim()));
}

export function toQueueStatusQuery(value: readonly string[] | string | null | undefined): string | undefined {
  if (value === 'pending') return QUEUE_STATUS_GROUPS.pending.join(',');
  const list = typeof value === 'string' ? parseQueueStatusQuery(value) : canonical(value ?? []);
  return list.length > 0 ? list.join(',') : undefined;
}

/** The status of a page address: a bare "pending" means the whole pending group. */
export function normalizeQueueStatusParam(text: string | null | undefined): string | undefined {
  return toQueueStatusQuery(text ?? undefined);
}

export function getQueueStatusGroupStatuses(group: QueueStatusGroup): QueueStatus[] {
  return [...QUEUE_STATUS_GROUPS[group]];
}

export function toggleQueueStatus(list: readonly string[], status: QueueStatus): QueueStatus[] {
  return list.includes(status) ? canonical(list.filter((s) => s !== status)) : canonical([...list, status]);
}

export function areSameStatuses(a: readonly string[], b: readonly string[]): boolean {
  return canonical(a).join(',') === canonical(b).join(',');
}

export function isQueueStatusGroupSelected(list: readonly string[], group: QueueStatusGroup): boolean {
  return areSameStatuses(list, QUEUE_STATUS_GROUPS[group]);
}

/** The group an upload's status is counted in; none for a word outside the vocabulary. */
export function queueStatusGroupOf(status: string): QueueStatusGroup | undefined {
  return (Object.keys(QUEUE_STATUS_GROUPS) as QueueStatusGroup[]).find((g) =>
    (QUEUE_STATUS_GROUPS[g] as readonly string[]).includes(status),
  );
}
