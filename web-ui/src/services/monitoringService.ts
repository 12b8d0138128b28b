import { invoke } from '@/lib/shell';

// The folder monitorings the back end runs and stores, and their counters.

export interface MonitorStart {
  targetId: string;
  targetType: string;
  targetName: string;
  folderPath: string;
  includeSubdirs: boolean;
  verifyInServer: boolean;
}

/** Starts a watcher; answers its id. */
export const startMonitor = (start: MonitorStart) => invoke<string>('start_monitor', { ...start });

export const stopMonitor = (targetId: string) => invoke('stop_monitor', { targetId });

/** Stores a monitoring's status (its row is keyed by `id`). */
export const updateMonitorStatus = (id: string, status: string, lastError: string | null = null) =>
  invoke('update_monitor_status', { id, status, lastError });

export const updateMonitoringConfig = (targetId: string, watchPath: string | null, watchSubdirs: boolean) =>
  invoke('update_monitoring_config', { targetId, watchPath, watchSubdirs });

export const getMonitoringsStates = <T>() => invoke<T[] | null>('get_monitorings_states');

export const getAllMonitorings = <T>() => invoke<T[]>('get_all_monitorings');

export const deleteMonitoringByTarget = (targetId: string, targetType: string) =>
  invoke('delete_monitoring_by_target', { targetId, targetType });

/** One target's counters, or every target's for null. */
export const getMonitorStats = <T>(targetId: string | null) =>
  targetId === null ? invoke<T>('get_all_monitor_stats') : invoke<T>('get_monitor_stats', { targetId });

export const queryMonitoringFilesPage = <T>(params: Record<string, unknown>) => invoke<T>('query_monitoring_files_paginated', { params });

export interface FolderChoice {
  targetId: string;
  targetType: string;
  targetName: string;
  includeSubdirs: boolean;
}

/** The folder picker of a monitoring; null when cancelled. */
export const selectMonitoringFolder = (choice: FolderChoice) =>
  invoke<{ path: string; requires_reauthorization?: boolean } | null>('select_monitoring_folder', { ...choice });

export const validateAutoFolder = <T>(folderPath: string) => invoke<T>('validate_auto_folder', { folderPath });
