import type { TargetType } from './monitorKey';

export interface MonitorTarget {
  type: TargetType;
  id: string;
  title: string;
  folderId?: number;
}

export interface MonitorConfig {
  folder: string;
  target_id: string;
  target_type: TargetType;
  target_name: string;
  folderId?: number;
  includeSubdirs: boolean;
}

export type MonitorStatus = 'active' | 'paused' | 'stopped';

export type MonitorStartupPhase = 'idle' | 'starting' | 'syncing' | 'scanning' | 'watching' | 'complete' | 'error';

export interface MonitorSyncProgress {
  foldersTotal: number;
  foldersSynced: number;
  midiasSynced: number;
}

export type MonitorEventType = 'info' | 'success' | 'warning' | 'error';

export interface MonitorEvent {
  id: string;
  timestamp: Date;
  type: MonitorEventType;
  message: string;
  details?: string;
  filePath?: string;
}

export interface MonitorTargetState {
  target: MonitorTarget;
  config: MonitorConfig | null;
  status: MonitorStatus;
  events: MonitorEvent[];
  scanKey: string | null;
  phase: MonitorStartupPhase;
  phaseMessage: string | null;
  syncProgress: MonitorSyncProgress | null;
  operationId: string | null;
  requiresReauthorization: boolean;
  accessBookmarkStale: boolean;
}

/** One row of `get_monitorings_states`. */
export interface MonitoringStateItem {
  target_id: string;
  target_type: TargetType;
  target_name: string;
  folder_id: number | null;
  watch_path: string;
  watch_subdirs: boolean;
  status: MonitorStatus;
  requires_reauthorization: boolean;
  access_bookmark_stale: boolean;
}

export interface MonitoringProgressPayload {
  target_id?: string;
  phase?: string;
  message?: string;
  folders_total?: number;
  folders_synced?: number;
  midias_synced?: number;
}

export const MAX_EVENTS = 100;

export function phaseFromMonitorStatus(status: MonitorStatus): MonitorStartupPhase {
  return status === 'active' ? 'watching' : 'idle';
}

export function createInitialTargetState(target: MonitorTarget): MonitorTargetState {
  return {
    target,
    config: null,
    status: 'stopped',
    events: [],
    scanKey: null,
    phase: 'idle',
    phaseMessage: null,
    syncProgress: null,
    operationId: null,
    requiresReauthorization: false,
    accessBookmarkStale: false,
  };
}

