import i18n from '@/i18n';
import { tKey } from '@/i18n/keys';
import {
  createInitialTargetState,
  type MonitorConfig,
  type MonitorEvent,
  type MonitorEventType,
  type MonitoringStateItem,
  type MonitorStartupPhase,
  type MonitorStatus,
  type MonitorTarget,
  type MonitorTargetState,
  phaseFromMonitorStatus,
} from '@/types/monitor';
import type { TargetKey } from '@/types/monitorKey';
import * as monitoringService from '@/services/monitoringService';

// What the monitor store's parts share: its state's shape, its delays, the texts of a target and
// the reads and writes of a target's stored monitoring.

export const BATCH_DELAY = 500;
export const RESTART_DELAY = 300;
/** A restored start's status write that failed is tried again this often, this many times. */
export const STATUS_RETRY_DELAY = 5000;
export const STATUS_RETRY_LIMIT = 12;

// i18n-dynamic: a t() outside React; its literal keys are collected
export const t = (key: string, options?: Record<string, unknown>) => i18n.t(key, options);
export const titleOf = (target: MonitorTarget) => target.title || t('Álbum Novo');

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

export interface MonitorStoreState {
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
export function stateFromItem(target: MonitorTarget, item: MonitoringStateItem): MonitorTargetState {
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

export const count = (value: unknown): number | undefined => (typeof value === 'number' && Number.isFinite(value) ? value : undefined);

// Module-level beside the store: the restart debounce and the event batcher.
export const pendingRestarts = new Map<TargetKey, number>();
export const eventBatcher: { queued: Map<TargetKey, MonitorEvent[]>; timer: ReturnType<typeof setTimeout> | null } = {
  queued: new Map(),
  timer: null,
};

/** The stored status of the target's monitoring; 'gone' when none is stored, null when unreadable. */
export async function storedStatusOf(target: MonitorTarget): Promise<MonitorStatus | 'gone' | null> {
  try {
    const items = (await monitoringService.getMonitoringsStates<MonitoringStateItem>()) ?? [];
    const item = items.find((i) => i.target_id === target.id && i.target_type === target.type);
    return item ? item.status : 'gone';
  } catch (e) {
    console.error('[MonitorStore] erro ao ler monitoramentos:', e);
    return null;
  }
}

export async function writeStatus(key: TargetKey, status: MonitorStatus): Promise<void> {
  try {
    await monitoringService.updateMonitorStatus(key, status);
  } catch (e) {
    console.error(`[MonitorStore] erro ao gravar status ${status}:`, e);
  }
}
