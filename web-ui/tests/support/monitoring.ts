import type { FakeHandler } from './fakeShell';
import type { MonitoringStateItem } from '@/types/monitor';

/** A stored monitoring of album 42 "Casamento", stopped, as `get_monitorings_states` answers it. */
export const storedMonitoring = (over: Partial<MonitoringStateItem> = {}): MonitoringStateItem => ({
  target_id: '42',
  target_type: 'album',
  target_name: 'Casamento',
  folder_id: null,
  watch_path: '/fotos/casamento',
  watch_subdirs: true,
  status: 'stopped',
  requires_reauthorization: false,
  access_bookmark_stale: false,
  ...over,
});

/** The monitoring commands of a back end that stores `states` and accepts every start and stop. */
export const monitorCommands = (states: MonitoringStateItem[]): Record<string, FakeHandler> => ({
  get_monitorings_states: () => states,
  start_monitor: (a) => a.targetId,
  stop_monitor: () => null,
  update_monitor_status: () => null,
  update_monitoring_config: () => null,
  get_queue_items: () => [],
  get_uploads_stats: () => [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0],
});
