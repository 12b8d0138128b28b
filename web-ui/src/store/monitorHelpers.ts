import type { StoreApi } from 'zustand';
import { MAX_EVENTS, type MonitorTargetState } from '@/types/monitor';
import type { TargetKey } from '@/types/monitorKey';
import * as monitoringService from '@/services/monitoringService';
import { eventBatcher, type MonitorStoreState, STATUS_RETRY_DELAY, STATUS_RETRY_LIMIT } from './monitorShared';

// The monitor store's inner steps on its own state, shared by its commands and its event handlers.

export type SetMonitorState = StoreApi<MonitorStoreState>['setState'];
export type GetMonitorState = StoreApi<MonitorStoreState>['getState'];

export function monitorHelpers(set: SetMonitorState, get: GetMonitorState) {
  /** Replaces one target's state in a new map; a key without a state is left alone. */
  function update(key: TargetKey, change: (state: MonitorTargetState) => Partial<MonitorTargetState> | null): void {
    set((s) => {
      const current = s.activeTargets.get(key);
      if (!current) return s;
      const patch = change(current);
      if (!patch) return s;
      const next = new Map(s.activeTargets);
      next.set(key, { ...current, ...patch });
      return { activeTargets: next };
    });
  }

  function clearStarting(key: TargetKey): void {
    set((s) => {
      if (!s.isStarting[key]) return s;
      const next = { ...s.isStarting };
      delete next[key];
      return { isStarting: next };
    });
  }

  /** Writes "active" again every few seconds while this watch is still the target's running one. */
  function retryActiveStatus(key: TargetKey, watcherId: string): void {
    let tries = 0;
    const attempt = async () => {
      tries += 1;
      const current = get().activeTargets.get(key);
      if (!current || current.status !== 'active' || current.scanKey !== watcherId || current.operationId !== null) return;
      try {
        await monitoringService.updateMonitorStatus(key, 'active');
      } catch (e) {
        if (tries >= STATUS_RETRY_LIMIT) {
          console.error('[MonitorStore] status ativo não gravado após as tentativas:', e);
          return;
        }
        setTimeout(() => void attempt(), STATUS_RETRY_DELAY);
      }
    };
    setTimeout(() => void attempt(), STATUS_RETRY_DELAY);
  }

  async function stopWatcher(watcherId: string): Promise<void> {
    try {
      await monitoringService.stopMonitor(watcherId);
    } catch (e) {
      console.error('[MonitorStore] falha ao parar watcher obsoleto:', e);
    }
  }

  /**
   * A stop or pause ends a start under way at once: the start no longer owns the target (its late
   * answer is discarded), its starting mark goes, so the next start runs at once, and the back end
   * is told to stop whether or not the start has answered. Answers the watcher to stop, if any.
   */
  function takeOverStart(key: TargetKey, state: MonitorTargetState): string | null {
    const starting = get().isStarting[key] === true;
    if (starting || state.operationId !== null) {
      update(key, () => ({ operationId: null }));
      clearStarting(key);
    }
    return state.scanKey ?? (starting ? state.target.id : null);
  }

  function findByRemoteId(targetId: string): [TargetKey, MonitorTargetState] | undefined {
    for (const entry of get().activeTargets) {
      if (entry[1].target.id === targetId) return entry;
    }
    return undefined;
  }

  /** The target a folder event of the back end names, and the folder (the configured one when absent). */
  function folderEventTarget(payload: unknown): [TargetKey, MonitorTargetState, string] | undefined {
    const p = typeof payload === 'object' && payload !== null ? (payload as { target_id?: unknown; path?: unknown }) : {};
    if (typeof p.target_id !== 'string' || p.target_id === '') return undefined;
    const found = findByRemoteId(p.target_id);
    if (!found) return undefined;
    const [key, state] = found;
    return [key, state, typeof p.path === 'string' && p.path !== '' ? p.path : (state.config?.folder ?? '')];
  }

  function flushEvents(): void {
    eventBatcher.timer = null;
    const queued = eventBatcher.queued;
    eventBatcher.queued = new Map();
    set((s) => {
      let next: Map<TargetKey, MonitorTargetState> | null = null;
      for (const [key, events] of queued) {
        const current = s.activeTargets.get(key);
        if (!current) continue;
        next ??= new Map(s.activeTargets);
        next.set(key, { ...current, events: [...events.reverse(), ...current.events].slice(0, MAX_EVENTS) });
      }
      return next ? { activeTargets: next } : s;
    });
  }

  return { update, clearStarting, retryActiveStatus, stopWatcher, takeOverStart, findByRemoteId, folderEventTarget, flushEvents };
}

export type MonitorHelpers = ReturnType<typeof monitorHelpers>;
