import { useCallback, useEffect, useState } from 'react';
import { useMonitorStore } from '@/store/monitorStore';
import type { MonitorStartupPhase } from '@/types/monitor';
import type { TargetType } from '@/types/target';

/**
 * The target's monitoring as the monitor store holds it (registered there on first showing),
 * its start-up phase, and the subfolder choice the page offers for it.
 */
export function useMonitoredTarget(target: { id: string; title: string | null }, targetType: TargetType) {
  const title = target.title || 'Sem título';
  const key = useMonitorStore.getState().getTargetKey({ type: targetType, id: target.id });
  const state = useMonitorStore((s) => s.activeTargets.get(key));
  const starting = useMonitorStore((s) => Boolean(s.isStarting[key]));

  const monitorTarget = useCallback(() => ({ type: targetType, id: target.id, title }), [targetType, target.id, title]);

  useEffect(() => {
    if (useMonitorStore.getState().getTargetState(key)) return;
    useMonitorStore
      .getState()
      .addTarget(monitorTarget())
      .catch((e) => console.error('[MonitoringTab] erro ao registrar destino:', e));
  }, [key, monitorTarget]);

  const config = state?.config ?? null;
  const folder = config?.folder ?? null;
  const status = state?.status ?? 'stopped';
  const phase: MonitorStartupPhase = state?.phase ?? (status === 'active' ? 'watching' : 'idle');
  const bootstrapping = starting || phase === 'starting' || phase === 'syncing' || phase === 'scanning';
  const showPhase = folder !== null && (starting || phase === 'error' || phase === 'syncing' || phase === 'scanning');

  const [includeSubdirs, setIncludeSubdirs] = useState(true);
  const storedSubdirs = config?.includeSubdirs;
  useEffect(() => {
    if (storedSubdirs !== undefined) setIncludeSubdirs(storedSubdirs);
  }, [storedSubdirs]);

  return { title, key, state, starting, monitorTarget, config, folder, status, phase, bootstrapping, showPhase, includeSubdirs, setIncludeSubdirs };
}
