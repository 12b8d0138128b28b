export interface MonitoringFileDetails {
  file_id: number;
  file_path: string;
  file_name: string;
  target_id: string;
  target_name: string | null;
  status: string;
  file_extension: string | null;
  file_size: number;
  created_at: string;
  root_path?: string | null;
  subfolder?: string | null;
  media_type?: string | null;
}
