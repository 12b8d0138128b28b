import { invoke } from '@/lib/shell';

// The logs the back end keeps, and the lists it answers a page at a time.

/** Runs a clean-up command of old log entries; answers how many went. */
export const cleanupOldLogs = (command: string, days: number) => invoke<number>(command, { days });

export const getEventTypes = () => invoke<string[]>('get_event_types');

/** One page of a list command: `params` carries the filters, the page and its size. */
export const queryPage = <T>(command: string, params: Record<string, unknown>) => invoke<T>(command, { params });
