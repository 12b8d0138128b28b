/** A row of query_logs_paginated. */
export interface LogEntryPaginated {
  id: string;
  event_type: string;
  level: string;
  message: string;
  details?: string | null;
  target_id?: string | null;
  target_name?: string | null;
  file_id?: number | null;
  file_path?: string | null;
  file_name?: string | null;
  upload_id?: string | null;
  monitoring_id?: number | null;
  notification_id?: string | null;
  created_at: string;
}

