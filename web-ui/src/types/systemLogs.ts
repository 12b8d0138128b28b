export enum SystemLogLevel {
  DEBUG = 0,
  INFO = 1,
  WARNING = 2,
  ERROR = 3,
}

const LABELS: Record<number, string> = { 0: 'DEBUG', 1: 'INFO', 2: 'WARNING', 3: 'ERROR' };

export function getSystemLogLevelLabel(level: number): string {
  return LABELS[level] ?? 'UNKNOWN';
}

export const isErrorLevel = (level: number) => level >= SystemLogLevel.ERROR;
export const isWarningLevel = (level: number) => level === SystemLogLevel.WARNING;

export interface SystemLogRecord {
  id: number;
  timestamp: string;
  level: number;
  message: string;
  correlation_id: string | null;
  user_id: string | null;
  error_name: string | null;
  error_message: string | null;
  error_stack: string | null;
  context_service: string | null;
  context_function: string | null;
  context_file: string | null;
  context_line: number | null;
  metadata: string | null;
  created_at: string;
}

export interface SystemLogsQueryParams {
  page: number;
  per_page: number;
  level?: number;
  correlation_id?: string;
  context_service?: string;
  search?: string;
  start_date?: string;
  end_date?: string;
}

