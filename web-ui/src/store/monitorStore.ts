import { toast } from 'sonner';
import { create } from 'zustand';
import { tKey } from '@/i18n/keys';
import { getErrorMessage } from '@/lib/errorMessage';
import { createInitialTargetState, type MonitoringStateItem, type MonitorTarget } from '@/types/monitor';
import { createTargetKeyFromTarget, type TargetKey } from '@/types/monitorKey';
import * as monitoringService from '@/services/monitoringService';
import { getUploadsStats } from '@/services/queueService';
import { monitorEventHandlers } from './monitorEvents';
import { monitorHelpers } from './monitorHelpers';
import {
  eventBatcher,
  type MonitorStoreState,
  pendingRestarts,
  RESTART_DELAY,
  stateFromItem,
  t,
  titleOf,
  writeStatus,
} from './monitorShared';
import { startCommand } from './monitorStart';

// The window's view of every monitoring it has met. The back end does the work; this store only
// sends the commands and keeps their answers. Everything awaits the back end, so a start, a stop
// and a folder change can interleave: after every await the current map is read again, and the
// start that owns a target is named by its operation id.

// The store is put together here from the parts beside it: monitorShared (its shape and stored
// reads), monitorHelpers (its inner steps), monitorStart (a start) and monitorEvents (its log and
// the back end's events).

// Module-level beside the store: the restore and the restart counter.
let restoredFor: string | null = null;
let restoring: { userId: string; run: Promise<void> } | null = null;
let restartCounter = 0;

export const useMonitorStore = create<MonitorStoreState>()((set, get) => {
  const helpers = monitorHelpers(set, get);
  const { update, stopWatcher, takeOverStart } = helpers;

  return {
    activeTargets: new Map(),
    isStarting: {},

    getTargetKey: (target) => createTargetKeyFromTarget(target),
    getTargetState: (key) => get().activeTargets.get(key),

    async addTarget(target) {
      const key = createTargetKeyFromTarget(target);
      if (get().activeTargets.has(key)) return;
      let state = createInitialTargetState(target);
      try {
        const items = await monitoringService.getMonitoringsStates<MonitoringStateItem>();
        const item = (items ?? []).find((i) => i.target_id === target.id && i.target_type === target.type);
        if (item) {
          state = stateFromItem(target, item);
          state.phaseMessage = null;
          if (item.status === 'active' && item.watch_path) {
            state.phase = 'starting';
            state.phaseMessage = tKey('Restaurando monitoramento...');
          }
        }
      } catch (e) {
        console.error('[MonitorStore] erro ao ler monitoramentos:', e);
      }
      // Another caller may have put the target in meanwhile (a restore, a second addTarget).
      if (get().activeTargets.has(key)) return;
      set((s) => ({ activeTargets: new Map(s.activeTargets).set(key, state) }));
      if (!state.config) {
        toast.info(t('Configure uma pasta de monitoramento para {{target}}', { target: titleOf(target) }));
      } else if (state.status === 'active') {
        void get().startMonitoring(key, { silent: true, verifyInServer: false, restored: true });
      }
    },

    async setFolder(folder, includeSubdirs, key, authorization) {
      const state = get().activeTargets.get(key);
      if (!state) return;
      if (get().isStarting[key]) {
        toast.info(t('Aguarde o início do monitoramento terminar antes de alterar a pasta'));
        return;
      }
      const previous = state.config;
      const folderChanged = previous !== null && previous.folder !== folder;
      const subdirsChanged = includeSubdirs !== (previous?.includeSubdirs ?? false);
      // A new folder is stored at once, so a stopped or paused target keeps it across a restart.
      if (subdirsChanged || folderChanged) {
        try {
          await monitoringService.updateMonitoringConfig(state.target.id, folder || previous?.folder || null, includeSubdirs);
        } catch (e) {
          console.error('[MonitorStore] erro ao salvar configuração:', e);
          toast.error(
            subdirsChanged && !folderChanged ? t('Erro ao salvar configuração de subpastas') : t('Erro ao salvar configuração da pasta'),
          );
          return;
        }
      }
      const restart = get().activeTargets.get(key)?.status === 'active' && (folderChanged || subdirsChanged);
      if (restart) {
        if (folderChanged) toast.info(t('Pasta alterada. Reiniciando monitoramento...'));
        await get().stopMonitoring(key);
      }
      update(key, (current) => ({
        config: {
          folder,
          target_id: current.target.id,
          target_type: current.target.type,
          target_name: current.target.title,
          ...(current.target.folderId !== undefined ? { folderId: current.target.folderId } : {}),
          includeSubdirs,
        },
        requiresReauthorization: authorization?.requiresReauthorization ?? current.requiresReauthorization,
        accessBookmarkStale: authorization?.accessBookmarkStale ?? current.accessBookmarkStale,
      }));
      if (!restart) return;
      const mine = ++restartCounter;
      pendingRestarts.set(key, mine);
      await new Promise((resolve) => setTimeout(resolve, RESTART_DELAY));
      if (pendingRestarts.get(key) !== mine) return;
      pendingRestarts.delete(key);
      await get().startMonitoring(key, { silent: false, verifyInServer: true });
    },

    startMonitoring: startCommand(set, get, helpers),

    async stopMonitoring(key) {
      if (!key) return;
      const state = get().activeTargets.get(key);
      if (!state) return;
      const watcherId = takeOverStart(key, state);
      if (watcherId) await stopWatcher(watcherId);
      let pending = 0;
      try {
        // The counters' own group ('pending' and 'preparing'), not a page of rows.
        const stats = await getUploadsStats<unknown[]>({ target_id: state.target.id });
        pending = Array.isArray(stats) && typeof stats[1] === 'number' ? stats[1] : 0;
      } catch {
        pending = 0;
      }
      if (pending > 0) {
        toast.warning(t('Monitoramento parado. {{count}} arquivo(s) pendente(s) permanecerá(ão) na fila.', { count: pending }), {
          description: t('Use a aba "Fila" para gerenciar os arquivos pendentes.'),
          duration: 6000,
        });
        get().addEvent(
          'warning',
          t('Monitoramento parado com {{count}} arquivo(s) pendente(s)', { count: pending }),
          t('Use a aba Fila para limpar ou retomar uploads'),
          undefined,
          key,
        );
      } else {
        get().addEvent('info', t('Monitoramento parado'), undefined, undefined, key);
        toast.info(t('Monitoramento parado: {{target}}', { target: titleOf(state.target) }));
      }
      await writeStatus(key, 'stopped');
      update(key, (s) =>
        s.operationId === null ? { status: 'stopped', scanKey: null, phase: 'idle', phaseMessage: null, syncProgress: null } : null,
      );
    },

    async pauseMonitoring(key) {
      if (!key) return;
      const state = get().activeTargets.get(key);
      if (!state) return;
      const watcherId = takeOverStart(key, state);
      if (watcherId) await stopWatcher(watcherId);
      await writeStatus(key, 'paused');
      update(key, (s) =>
        s.operationId === null ? { status: 'paused', scanKey: null, phase: 'idle', phaseMessage: null, syncProgress: null } : null,
      );
      get().addEvent('info', t('Monitoramento pausado'), undefined, undefined, key);
      toast.info(t('Monitoramento pausado: {{target}}', { target: titleOf(state.target) }));
    },

    async resumeMonitoring(key) {
      const state = get().activeTargets.get(key);
      if (!state || !state.config) {
        toast.error(t('Configuração perdida. Reinicie o monitoramento'));
        return;
      }
      get().addEvent('info', t('Retomando monitoramento'), undefined, undefined, key);
      await get().startMonitoring(key, { silent: false, verifyInServer: true });
    },

    markStopped(key) {
      pendingRestarts.delete(key);
      update(key, () => ({ status: 'stopped', scanKey: null, phase: 'idle', phaseMessage: null, syncProgress: null, operationId: null }));
    },

    forgetTarget(key) {
      pendingRestarts.delete(key);
      if (!get().activeTargets.has(key)) return;
      set((s) => {
        const next = new Map(s.activeTargets);
        next.delete(key);
        return { activeTargets: next };
      });
    },

    ...monitorEventHandlers(get, helpers),
  };
});

/**
 * Restores the stored monitorings after a sign-in, once per signed-in user: signing in as another
 * user (whose database stops the previous one's watchers) restores again. Concurrent callers for
 * one user share one run; a run for another user waits for the one under way. The restored states
 * replace only the keys they name: a target a screen added meanwhile stays.
 */
export function initializeMonitorStore(userId: string): Promise<void> {
  if (restoredFor === userId) return Promise.resolve();
  if (restoring?.userId === userId) return restoring.run;
  const before = restoring?.run.catch(() => undefined);
  const entry = { userId, run: Promise.resolve() };
  entry.run = (async () => {
    try {
      await before;
      restoredFor = null;
      const items = (await monitoringService.getMonitoringsStates<MonitoringStateItem>()) ?? [];
      if (items.length === 0) {
        restoredFor = userId;
        return;
      }
      const keys: TargetKey[] = [];
      useMonitorStore.setState((s) => {
        const next = new Map(s.activeTargets);
        for (const item of items) {
          const target: MonitorTarget = { type: item.target_type, id: item.target_id, title: item.target_name };
          const key = createTargetKeyFromTarget(target);
          // A start already running for a key owns its state; the restore leaves it alone.
          if (s.isStarting[key]) continue;
          next.set(key, stateFromItem(target, item));
          keys.push(key);
        }
        return { activeTargets: next };
      });
      const store = useMonitorStore.getState();
      for (const key of keys) {
        const state = store.getTargetState(key);
        if (state?.status === 'active' && state.config) void store.startMonitoring(key, { silent: true, verifyInServer: false, restored: true });
      }
      restoredFor = userId;
    } catch (e) {
      const message = getErrorMessage(e, '');
      if (!message.includes('não inicializado')) console.error('[MonitorStore] erro ao restaurar monitoramentos:', e);
      throw e;
    } finally {
      if (restoring === entry) restoring = null;
    }
  })();
  restoring = entry;
  return entry.run;
}

/** Forgets every monitoring met and every restore under way (a new user starts over). */
export function resetMonitorStore(): void {
  restoredFor = null;
  restoring = null;
  pendingRestarts.clear();
  restartCounter = 0;
  if (eventBatcher.timer !== null) clearTimeout(eventBatcher.timer);
  eventBatcher.timer = null;
  eventBatcher.queued = new Map();
  useMonitorStore.setState({ activeTargets: new Map(), isStarting: {} });
}
