export interface MonitorStats {
  filesDiscovered: number;
  filesSending: number;
  filesEnqueued: number;
  filesUploaded: number;
  filesFailed: number;
  filesRetrying: number;
  filesIgnored: number;
  filesPreparing: number;
  filesPendingFolder: number;
  bytesUploaded: number;
  bytesDiscovered?: number;
  bytesIgnored?: number;
  bytesEnqueued?: number;
  bytesSending?: number;
  bytesFailed?: number;
  bytesPreparing?: number;
}

export interface QueueStats {
  total: number;
  pending: number;
  uploading: number;
  done: number;
  failed: number;
  total_size: number;
  pending_size: number;
  uploading_size: number;
  done_size: number;
  failed_size: number;
  /** Apart from `failed`: a cancel is no failure. The clear of finished rows keeps them. */
  cancelled: number;
  cancelled_size: number;
}

export const QUEUE_STATS_FIELDS = [
  'total',
  'pending',
  'uploading',
  'done',
  'failed',
  'total_size',
  'pending_size',
  'uploading_size',
  'done_size',
  'failed_size',
  'cancelled',
  'cancelled_size',
] as const satisfies readonly (keyof QueueStats)[];

export interface OtherActiveQueueStats {
  pending: number;
  uploading: number;
}

export type TargetsStats = Record<string, { discovered: number; uploaded: number }>;

export interface QueueItem {
  id: string;
  target_id: string;
  target_name: string;
  target_type: 'album';
  file_id: number | null;
  folder_id: null;
  folder_name: string | null;
  subfolder: string | null;
  file_name: string;
  file_path: string;
  file_size: number;
  file_mime: string | null;
  file_extension: null;
  media_type: string | null;
  checksum: null;
  status: string;
  progress: number;
  retries: number;
  error: string | null;
  error_user_message: string | null;
  error_kind: string | null;
  discovered_at: string | null;
  upload_started_at: string | null;
  uploaded_at: string | null;
  monitoring_id: number | null;
}

export interface QueueItemsQueryParams {
  target_id?: string;
  page: number;
  per_page: number;
  status?: string;
  search?: string;
  order_by?: 'file_name' | 'file_size' | 'progress' | 'created_at';
  order_dir?: 'ASC' | 'DESC';
  monitoring_only?: boolean;
  manual_only?: boolean;
  date_from?: string;
  date_to?: string;
  min_size?: number;
  max_size?: number;
  media_type?: 'photo' | 'video';
  /** The screen's own filter state; never sent. */
  monitoring_id?: number;
}

/** A row of query_uploads_paginated as the back end answers it. */
export interface UploadEntryPaginated {
  id: string;
  file_id: number | null;
  target_id: string;
  target_name?: string | null;
  monitoring_id?: number | null;
  folder_name?: string | null;
  subfolder?: string | null;
  status: string;
  progress: number;
  retries: number;
  error?: string | null;
  error_user_message?: string | null;
  error_kind?: string | null;
  discovered_at?: string | null;
  upload_started_at?: string | null;
  uploaded_at?: string | null;
  created_at?: string | null;
  updated_at?: string | null;
  file_name: string;
  file_path: string;
  file_size: number;
  file_mime?: string | null;
  media_type?: string | null;
}

/** Statuses whose rows change on their own, so a list showing them is fetched again. */
export const ACTIVE_UPLOAD_STATUSES: readonly string[] = ['uploading', 'retrying'];
export const ACTIVE_LIST_REFRESH_MS = 5000;
