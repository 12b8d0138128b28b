import { invoke } from '@/lib/shell';

// The upload sessions and per-target figures the back end measures.

export const getActiveUploadSession = <T>() => invoke<T | null>('get_active_upload_session');

export const getUploadSessions = async <T>(limit: number) => (await invoke<T[]>('get_upload_sessions', { limit })) ?? [];

export const getUploadTargetMetrics = async <T>(limit: number) => (await invoke<T[]>('get_upload_target_metrics', { limit })) ?? [];
