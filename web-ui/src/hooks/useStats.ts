import { useCallback } from 'react';
import { create } from 'zustand';
import {
  type MonitorStats,
  type OtherActiveQueueStats,
  QUEUE_STATS_FIELDS,
  type QueueStats,
  type TargetsStats,
} from '@/types/queue';
import { usePolling } from './usePolling';
import { toQueueStats } from '@/lib/queueStats';
import { getMonitorStats } from '@/services/monitoringService';
import { getOtherActiveUploadsStats, getTargetsStats, getUploadsStats } from '@/services/queueService';

type BackendMonitorStats = Partial<Record<string, number>>;

const num = (value: unknown) => (typeof value === 'number' ? value : 0);

export function convertBackendStats(raw: BackendMonitorStats | null | undefined): MonitorStats {
  const s = raw ?? {};
  const stats: MonitorStats = {
    filesDiscovered: num(s.files_discovered),
    filesSending: num(s.files_sending),
    filesEnqueued: num(s.files_enqueued),
    filesUploaded: num(s.files_uploaded),
    filesFailed: num(s.files_failed),
    filesRetrying: 0,
    filesIgnored: num(s.files_ignored),
    filesPreparing: num(s.files_preparing),
    filesPendingFolder: num(s.files_preparing),
    bytesUploaded: num(s.bytes_uploaded),
  };
  for (const [field, key] of [
    ['bytesDiscovered', 'bytes_discovered'],
    ['bytesIgnored', 'bytes_ignored'],
    ['bytesEnqueued', 'bytes_enqueued'],
    ['bytesSending', 'bytes_sending'],
    ['bytesFailed', 'bytes_failed'],
    ['bytesPreparing', 'bytes_preparing'],
  ] as const) {
    if (typeof s[key] === 'number') stats[field] = s[key];
  }
  return stats;
}

export const EMPTY_MONITOR_STATS: MonitorStats = convertBackendStats({});
export const EMPTY_QUEUE_STATS: QueueStats = Object.fromEntries(QUEUE_STATS_FIELDS.map((f) => [f, 0])) as unknown as QueueStats;
const EMPTY_OTHER_STATS: OtherActiveQueueStats = { pending: 0, uploading: 0 };
const EMPTY_TARGETS_STATS: TargetsStats = {};

/** The rows the clear of finished uploads deletes: 'done', 'failed' and 'cancelled'. */
export const clearableFinished = (s: QueueStats) => s.done + s.failed + s.cancelled;

/** One target's monitoring counters, or every target's for null. */
export function useMonitorStats(target: string | null, period = 1000, enabled = true) {
  const fetchFn = useCallback(
    async () =>
      convertBackendStats(
        await getMonitorStats<BackendMonitorStats>(target),
      ),
    [target],
  );
  return usePolling({ initialState: EMPTY_MONITOR_STATS, fetchFn, pollInterval: period, skip: !enabled, queryKey: ['stats', 'monitor', target] });
}

// Parameters that choose a page or an order, or a status (which the counters ignore): they
// leave the counted rows as they are.
const NOT_NARROWING = new Set(['page', 'per_page', 'order_by', 'order_dir', 'status']);

/**
 * The counters of every upload of every target, as the newest poll of them answered: the
 * header's queue badge and the global queue page's cards, polled at their own pace, show the
 * same rows at the same moment.
 */
export const useAllUploadsStats = create<{ stats: QueueStats | null }>(() => ({ stats: null }));

const countsEveryUpload = (targetId: string | null, params: Record<string, unknown>) =>
  targetId === null &&
  Object.entries(params).every(([key, value]) => NOT_NARROWING.has(key) || value === undefined || value === null || value === '' || value === false);

/** Upload counters of one target, or of all targets for null; filters narrow them. */
export function useQueueStats(targetId: string | null, period = 1000, filters?: Record<string, unknown>) {
  const filterKey = JSON.stringify(filters ?? {});
  const fetchFn = useCallback(async () => {
    const params: Record<string, unknown> = { ...(JSON.parse(filterKey) as Record<string, unknown>) };
    if (targetId !== null) params.target_id = targetId;
    const stats = toQueueStats(await getUploadsStats(params));
    if (countsEveryUpload(targetId, params)) useAllUploadsStats.setState({ stats });
    return stats;
  }, [targetId, filterKey]);
  return usePolling({ initialState: EMPTY_QUEUE_STATS, fetchFn, pollInterval: period, queryKey: ['stats', 'queue', targetId, filterKey] });
}

export function useOtherActiveQueueStats(targetId: string | null, period = 1000, enabled = true) {
  const fetchFn = useCallback(async () => {
    const s = await getOtherActiveUploadsStats<Partial<OtherActiveQueueStats>>(targetId);
    return { pending: num(s?.pending), uploading: num(s?.uploading) };
  }, [targetId]);
  return usePolling({
    initialState: EMPTY_OTHER_STATS,
    fetchFn,
    pollInterval: period,
    skip: !enabled || !targetId,
    queryKey: ['stats', 'other-active', targetId],
  });
}

/** Counts per target; a new list value resets them and fetches at once. */
export function useTargetsStats(targetIds: readonly string[], period = 10_000) {
  const fetchFn = useCallback(async () => {
    const rows = await getTargetsStats<{ target_id: string; discovered: number; uploaded: number }[]>(targetIds);
    const map: TargetsStats = {};
    for (const row of rows ?? []) map[row.target_id] = { discovered: num(row.discovered), uploaded: num(row.uploaded) };
    return map;
  }, [targetIds]);
  return usePolling({
    initialState: EMPTY_TARGETS_STATS,
    fetchFn,
    pollInterval: period,
    skip: targetIds.length === 0,
    queryKey: ['stats', 'targets', targetIds],
  });
}
