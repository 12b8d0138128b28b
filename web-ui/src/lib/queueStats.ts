import { QUEUE_STATS_FIELDS, type QueueStats } from '@/types/queue';

const num = (value: unknown) => (typeof value === 'number' ? value : 0);

/** The back end's figures, its failed group ('failed' and 'cancelled') split into failures and cancels. */
export function toQueueStats(answer: unknown): QueueStats {
  const list = Array.isArray(answer) ? answer : [];
  const stats = Object.fromEntries(QUEUE_STATS_FIELDS.map((f, i) => [f, num(list[i])])) as unknown as QueueStats;
  stats.failed = Math.max(0, stats.failed - stats.cancelled);
  stats.failed_size = Math.max(0, stats.failed_size - stats.cancelled_size);
  return stats;
}
