import { toast } from 'sonner';
import { create } from 'zustand';
import i18n from '@/i18n';
import { tKey } from '@/i18n/keys';
import { getErrorMessage } from '@/lib/errorMessage';
import { isUnanswered } from '@/lib/shell';
import { uuidV4 } from '@/lib/uuid';
import {
  createInitialTargetState,
  MAX_EVENTS,
  type MonitorConfig,
  type MonitorEvent,
  type MonitorEventType,
  type MonitoringProgressPayload,
  type MonitoringStateItem,
  type MonitorStartupPhase,
  type MonitorStatus,
  type MonitorTarget,
  type MonitorTargetState,
  phaseFromMonitorStatus,
} from '@/types/monitor';
import { createTargetKeyFromTarget, type TargetKey } from '@/types/monitorKey';
import * as monitoringService from '@/services/monitoringService';
import { getUploadsStats } from '@/services/queueService';

// The window's view of every monitoring it has met. The back end does the work; this store only
// sends the commands and keeps their answers. Everything awaits the back end, so a start, a stop
// and a folder change can interleave: after every await the current map is read again, and the
// start that owns a target is named by its operation id.

export const BATCH_DELAY = 500;
export const RESTART_DELAY = 300;
/** A restored start's status write that failed is tried again this often, this many times. */
export const STATUS_RETRY_DELAY = 5000;
export const STATUS_RETRY_LIMIT = 12;

// i18n-dynamic: a t() outside React; its literal keys are collected
const t = (key: string, options?: Record<string, unknown>) => i18n.t(key, options);
const titleOf = (target: MonitorTarget) => target.title || t('Álbum Novo');

export interface StartOptions {
  silent?: boolean;
  verifyInServer?: boolean;
  /** A restored start: a status write that fails is tried again and never ends the watch. */
  restored?: boolean;
}

export interface FolderAuthorization {
  requiresReauthorization: boolean;
  accessBookmarkStale: boolean;
}

interface MonitorStoreState {
  activeTargets: Map<TargetKey, MonitorTargetState>;
  isStarting: Partial<Record<TargetKey, true>>;
  getTargetKey(target: { type: MonitorTarget['type']; id: string | number }): TargetKey;
  getTargetState(key: TargetKey): MonitorTargetState | undefined;
  addTarget(target: MonitorTarget): Promise<void>;
  setFolder(folder: string, includeSubdirs: boolean, key: TargetKey, authorization?: FolderAuthorization): Promise<void>;
  startMonitoring(key: TargetKey | null | undefined, options?: StartOptions): Promise<boolean>;
  stopMonitoring(key: TargetKey | null | undefined): Promise<void>;
  pauseMonitoring(key: TargetKey | null | undefined): Promise<void>;
  resumeMonitoring(key: TargetKey): Promise<void>;
  /** Another screen stopped this target's watch: show it stopped, send nothing. */
  markStopped(key: TargetKey): void;
  /** Another screen removed this target's monitoring: forget it, send nothing. */
  forgetTarget(key: TargetKey): void;
  addEvent(type: MonitorEventType, message: string, details: string | undefined, filePath: string | undefined, key: TargetKey): void;
  handleMonitoringProgress(payload: unknown): void;
  handleSyncError(payload: unknown): void;
  /** The back end paused a monitoring whose folder went away: shown paused, with the reason. */
  handlePathNotFound(payload: unknown): void;
  /** A monitoring the back end started again because its folder came back. */
  handlePathReturned(payload: unknown): void;
}

/** The state a stored monitoring gives a target. */
function stateFromItem(target: MonitorTarget, item: MonitoringStateItem): MonitorTargetState {
  const withFolder: MonitorTarget = { ...target };
  if (item.folder_id === null || item.folder_id === undefined) delete withFolder.folderId;
  else withFolder.folderId = item.folder_id;
  const config: MonitorConfig = {
    folder: item.watch_path,
    target_id: item.target_id,
    target_type: item.target_type,
    target_name: item.target_name,
    includeSubdirs: item.watch_subdirs,
  };
  if (withFolder.folderId !== undefined) config.folderId = withFolder.folderId;
  return {
    ...createInitialTargetState(withFolder),
    config,
    status: item.status,
    phase: phaseFromMonitorStatus(item.status),
    phaseMessage: item.status === 'active' ? tKey('Restaurando monitoramento...') : null,
    requiresReauthorization: item.requires_reauthorization === true,
    accessBookmarkStale: item.access_bookmark_stale === true,
  };
}

export function normalizeBackendPhase(phase: unknown): MonitorStartupPhase {
  return phase === 'syncing' || phase === 'scanning' || phase === 'watching' || phase === 'complete' ? phase : 'starting';
}

const count = (value: unknown): number | undefined => (typeof value === 'number' && Number.isFinite(value) ? value : undefined);

// Module-level beside the store: the restore, the restart debounce and the event batcher.
let restoredFor: string | null = null;
let restoring: { userId: string; run: Promise<void> } | null = null;
const pendingRestarts = new Map<TargetKey, number>();
let restartCounter = 0;
const eventBatcher: { queued: Map<TargetKey, MonitorEvent[]>; timer: ReturnType<typeof setTimeout> | null } = {
  queued: new Map(),
  timer: null,
};

export const useMonitorStore = create<MonitorStoreState>()((set, get) => {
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

    async startMonitoring(key, options = {}) {
      const silent = options.silent ?? false;
      const verifyInServer = options.verifyInServer ?? true;
      if (!key) {
        if (!silent) toast.error(t('Selecione um álbum ou evento primeiro'));
        return false;
      }
      if (get().isStarting[key]) return false;
      const state = get().activeTargets.get(key);
      if (!state || !state.config) {
        if (!silent) toast.error(t('Configure a pasta antes de iniciar'));
        return false;
      }
      const operationId = uuidV4();
      const { target, config } = state;
      const folder = config.folder;
      const startLine = t('Iniciando monitoramento: {{folder}}', { folder });
      set((s) => ({ isStarting: { ...s.isStarting, [key]: true } }));
      update(key, () => ({ phase: 'starting', phaseMessage: startLine, syncProgress: null, operationId }));
      get().addEvent('info', startLine, undefined, undefined, key);

      const owns = () => {
        const current = get().activeTargets.get(key);
        return current !== undefined && current.operationId === operationId && current.config?.folder === folder;
      };
      const giveUp = async (watcherId: string, statusWritten: boolean) => {
        const current = get().activeTargets.get(key);
        if (current?.operationId === operationId) {
          await stopWatcher(watcherId);
          update(key, (s) => ({ phase: phaseFromMonitorStatus(s.status), phaseMessage: null, operationId: null }));
        } else if (statusWritten && current && current.operationId === null && current.status !== 'active') {
          // This start stored "active" after a stop or pause had stored its own status.
          try {
            await monitoringService.updateMonitorStatus(key, current.status);
          } catch (e) {
            console.error('[MonitorStore] erro ao restaurar status:', e);
          }
        }
        return false;
      };

      try {
        let watcherId: string;
        try {
          watcherId = await monitoringService.startMonitor({
            targetId: target.id,
            targetType: target.type,
            targetName: titleOf(target),
            folderPath: folder,
            includeSubdirs: config.includeSubdirs ?? false,
            verifyInServer,
          });
          if (!owns()) return await giveUp(watcherId, false);
          try {
            await monitoringService.updateMonitorStatus(key, 'active');
          } catch (e) {
            if (options.restored) {
              // The watch runs: a full or busy disk only delays the row, which the retries mend.
              console.error('[MonitorStore] erro ao gravar status ativo; tentando de novo:', e);
              retryActiveStatus(key, watcherId);
            } else {
              await stopWatcher(watcherId);
              throw t('Erro ao persistir status no banco: {{detail}}', { detail: getErrorMessage(e, t('Erro desconhecido')) });
            }
          }
          if (!owns()) return await giveUp(watcherId, true);
        } catch (e) {
          const message = getErrorMessage(e, t('Erro ao iniciar monitoramento'));
          const current = get().activeTargets.get(key);
          if (!current || current.operationId !== operationId) return false;
          get().addEvent('error', t('Erro ao iniciar monitoramento'), message, undefined, key);
          if (!silent) toast.error(t('Erro ao iniciar monitoramento: {{error}}', { error: message }));
          // A restore whose start got no answer (a reload, a restart) stores nothing: the stored
          // status stays, so the next start restores it.
          if (options.restored && isUnanswered(e)) {
            update(key, (s) =>
              s.operationId === operationId ? { scanKey: null, phase: 'error', phaseMessage: message, syncProgress: null, operationId: null } : null,
            );
            return false;
          }
          // The target cleanup may have ended this start: what it stored (paused with its reason,
          // or the monitoring gone with its target) stays.
          const stored = await storedStatusOf(target);
          const status: MonitorStatus = stored === 'paused' ? 'paused' : 'stopped';
          if (stored !== 'paused' && stored !== 'gone') {
            try {
              await monitoringService.updateMonitorStatus(key, 'stopped', message);
            } catch (writeError) {
              console.error('[MonitorStore] erro ao gravar status parado:', writeError);
            }
          }
          update(key, (s) =>
            s.operationId === operationId
              ? { status, scanKey: null, phase: 'error', phaseMessage: message, syncProgress: null, operationId: null }
              : null,
          );
          return false;
        }
        update(key, () => ({
          status: 'active',
          scanKey: watcherId,
          phase: 'complete',
          phaseMessage: t('Monitoramento ativo'),
          syncProgress: null,
          operationId: null,
        }));
        if (!silent) toast.success(t('Monitoramento iniciado: {{target}}', { target: titleOf(target) }));
        return true;
      } finally {
        const owner = get().activeTargets.get(key)?.operationId ?? null;
        if (owner === null || owner === operationId) clearStarting(key);
      }
    },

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

    addEvent(type, message, details, filePath, key) {
      const event: MonitorEvent = { id: uuidV4(), timestamp: new Date(), type, message };
      if (details !== undefined) event.details = details;
      if (filePath !== undefined) event.filePath = filePath;
      const list = eventBatcher.queued.get(key);
      if (list) list.push(event);
      else eventBatcher.queued.set(key, [event]);
      if (eventBatcher.timer !== null) clearTimeout(eventBatcher.timer);
      eventBatcher.timer = setTimeout(flushEvents, BATCH_DELAY);
    },

    handleMonitoringProgress(payload) {
      const p = (payload ?? {}) as MonitoringProgressPayload;
      if (typeof p !== 'object' || !p.target_id) return;
      const found = findByRemoteId(String(p.target_id));
      if (!found) return;
      const phase = normalizeBackendPhase(p.phase);
      update(found[0], (s) => {
        // Only a start the store still runs is shown: a stopped one's late events change nothing.
        if (s.operationId === null) return null;
        let syncProgress = s.syncProgress;
        if (phase === 'syncing') {
          const total = count(p.folders_total);
          const synced = count(p.folders_synced);
          const midias = count(p.midias_synced);
          if (total !== undefined || synced !== undefined || midias !== undefined) {
            syncProgress = {
              foldersTotal: total ?? s.syncProgress?.foldersTotal ?? 0,
              foldersSynced: synced ?? s.syncProgress?.foldersSynced ?? 0,
              midiasSynced: midias ?? s.syncProgress?.midiasSynced ?? 0,
            };
          }
        } else {
          syncProgress = null;
        }
        return {
          phase,
          syncProgress,
          status: phase === 'watching' || phase === 'complete' ? 'active' : s.status,
          phaseMessage: typeof p.message === 'string' && p.message !== '' ? p.message : s.phaseMessage,
        };
      });
    },

    handlePathNotFound(payload) {
      const found = folderEventTarget(payload);
      if (!found) return;
      const [key, , path] = found;
      const reason = t('Pasta não encontrada: {{path}}', { path });
      pendingRestarts.delete(key);
      update(key, () => ({ status: 'paused', scanKey: null, phase: 'idle', phaseMessage: reason, syncProgress: null, operationId: null }));
      get().addEvent('error', t('Monitoramento pausado'), reason, undefined, key);
    },

    handlePathReturned(payload) {
      const found = folderEventTarget(payload);
      if (!found) return;
      const [key, state, folder] = found;
      // The back end started it again on its own; a start of the window's own wins.
      if (state.operationId !== null || get().isStarting[key] === true) return;
      update(key, () => ({
        status: 'active',
        scanKey: state.target.id,
        phase: 'complete',
        phaseMessage: t('Monitoramento ativo'),
        syncProgress: null,
      }));
      toast.info(t('A pasta voltou; monitoramento retomado: {{folder}}', { folder }));
      get().addEvent('info', t('A pasta voltou; monitoramento retomado: {{folder}}', { folder }), undefined, undefined, key);
    },

    handleSyncError(payload) {
      const message = getErrorMessage(payload, t('Erro durante sincronização do monitoramento'));
      const targetId = typeof payload === 'object' && payload !== null ? (payload as { target_id?: unknown }).target_id : undefined;
      if (typeof targetId !== 'string' || targetId === '') {
        console.warn('[MonitorStore] sync-error sem target_id ignorado:', payload);
        return;
      }
      const found = findByRemoteId(targetId);
      if (!found || !get().isStarting[found[0]]) return;
      update(found[0], () => ({ phase: 'error', phaseMessage: message, syncProgress: null }));
      get().addEvent('error', t('Erro ao iniciar monitoramento'), message, undefined, found[0]);
    },
  };
});

/** The stored status of the target's monitoring; 'gone' when none is stored, null when unreadable. */
async function storedStatusOf(target: MonitorTarget): Promise<MonitorStatus | 'gone' | null> {
  try {
    const items = (await monitoringService.getMonitoringsStates<MonitoringStateItem>()) ?? [];
    const item = items.find((i) => i.target_id === target.id && i.target_type === target.type);
    return item ? item.status : 'gone';
  } catch (e) {
    console.error('[MonitorStore] erro ao ler monitoramentos:', e);
    return null;
  }
}

async function writeStatus(key: TargetKey, status: MonitorStatus): Promise<void> {
  try {
    await monitoringService.updateMonitorStatus(key, status);
  } catch (e) {
    console.error(`[MonitorStore] erro ao gravar status ${status}:`, e);
  }
}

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
