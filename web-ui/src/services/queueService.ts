import { invoke } from '@/lib/shell';

// The upload queue the back end keeps: its rows, their counters, and what is done to them.

export interface ManualUploadBatch {
  paths: string[];
  targetId: string;
  folderId: string | number | null;
  folderName: string | null;
}

/** Queues files by hand; answers how many were added (missing and queued files add nothing). */
export const addManualUploadItems = (batch: ManualUploadBatch) => invoke<number>('add_manual_upload_items_batch', { ...batch });

export interface QueueItemsQuery {
  targetId: string;
  status: string | null;
  limit?: number;
  offset?: number;
}

export const getQueueItems = async <T>(query: QueueItemsQuery) => (await invoke<T[]>('get_queue_items', { ...query })) ?? [];

export const updateQueueItemStatus = (id: string, status: string, progress: number, error: string | null) =>
  invoke('update_queue_item_status', { id, status, progress, error });

export const deleteQueueItem = (id: string) => invoke('delete_queue_item', { id });

export const retryQueueItem = (id: string) => invoke('retry_queue_item', { id });

/** The clear commands of one target's queue; each answers how many rows went. */
export type TargetClearCommand = 'clear_completed_and_failed' | 'clear_pending_items' | 'clear_target_queue';

export const clearTargetQueue = (command: TargetClearCommand, targetId: string) => invoke<number>(command, { targetId });

/** The commands on chosen uploads; each answers how many it changed. */
export type UploadsBatchCommand = 'cancel_uploads_batch' | 'retry_uploads_batch' | 'clear_failed_uploads_batch';

export const onUploads = (command: UploadsBatchCommand, uploadIds: string[]) => invoke<number>(command, { uploadIds });

export const retryFailedUploads = (params: Record<string, unknown>) => invoke<number>('retry_failed_uploads', { params });

export const clearFailedUploads = (params: Record<string, unknown>) => invoke<number>('clear_failed_uploads', { params });

export const queryUploadsPage = <T>(params: Record<string, unknown>) => invoke<T>('query_uploads_paginated', { params });

export const getUploadsStats = <T = unknown>(params: Record<string, unknown>) => invoke<T>('get_uploads_stats', { params });

export const getOtherActiveUploadsStats = <T>(targetId: string | null) => invoke<T>('get_other_active_uploads_stats', { targetId });

export const getTargetsStats = <T>(targetIds: readonly string[]) => invoke<T>('get_targets_stats', { targetIds });
