import { useQueryClient } from '@tanstack/react-query';
import { useEffect, useRef, useState } from 'react';
import { counterOf, type MonitoringTableMode } from '@/pages/target/monitor/monitoringModes';
import { EMPTY_MONITOR_STATS, useMonitorStats, useOtherActiveQueueStats } from '@/hooks/useStats';
import type { MonitorStats } from '@/types/queue';

export const STATS_POLL_MS = 1000;
export const OTHER_TARGETS_POLL_MS = 2000;

/** The monitoring's counters (polled fast while it runs) and the other targets' active uploads. */
export function useMonitoringFigures(tabActive: boolean, folder: string | null, targetId: string, running: boolean) {
  const statsEnabled = tabActive && folder !== null && targetId !== '';
  const monitor = useMonitorStats(targetId, running ? STATS_POLL_MS : 0, statsEnabled);
  const stats = monitor.data;
  const { data: others } = useOtherActiveQueueStats(targetId, OTHER_TARGETS_POLL_MS, statsEnabled);
  const [loadedOnce, setLoadedOnce] = useState(false);
  useEffect(() => {
    if (statsEnabled && (stats !== EMPTY_MONITOR_STATS || monitor.error !== null)) setLoadedOnce(true);
  }, [statsEnabled, stats, monitor.error]);

  return { statsEnabled, monitor, stats, others, loadedOnce };
}

/** The files table's mode: "discovered" on a target's first showing; the table reloads when its counter moves. */
export function useTableMode(tabActive: boolean, folder: string | null, targetId: string, stats: MonitorStats) {
  const queryClient = useQueryClient();
  const [mode, setMode] = useState<MonitoringTableMode>('discovered');
  const modeSetFor = useRef<string | null>(null);
  useEffect(() => {
    if (!tabActive || !folder || modeSetFor.current === targetId) return;
    modeSetFor.current = targetId;
    setMode('discovered');
  }, [tabActive, folder, targetId]);

  // The table of the current mode reloads whenever that mode's counter moves.
  const modeCounter = counterOf(mode, stats);
  const seenCounter = useRef<{ mode: MonitoringTableMode; value: number } | null>(null);
  useEffect(() => {
    const previous = seenCounter.current;
    seenCounter.current = { mode, value: modeCounter };
    if (!previous || previous.mode !== mode || previous.value === modeCounter) return;
    void queryClient.invalidateQueries({ queryKey: ['monitoring-files-paginated', targetId, mode] });
  }, [mode, modeCounter, queryClient, targetId]);

  return [mode, setMode] as const;
}
