import type { NavigateFunction } from 'react-router-dom';

// Start steps whose owners come later (the monitor store, the notification store, the outside
// files): App and AuthGuard call them at the moments the start sequence fixes; each owner fills
// its own in when it lands. Until then each does nothing.
export const startSeams = {
  /** Restores the stored monitorings; idempotent over the interface's lifetime. */
  initializeMonitorStore: async (): Promise<void> => {},
  /** Hands the payloads of "monitoring-progress" and "sync-error" to the monitor store. */
  handleMonitoringProgress: (_payload: unknown): void => {},
  handleSyncError: (_payload: unknown): void => {},
  /** Starts the notification listener once the database is ready; answers its stop. */
  startNotifications: (): (() => void) => () => {},
  /** Checks the automatic folder (again on every language change). */
  checkAutomaticFolder: async (_navigate: NavigateFunction): Promise<void> => {},
  /** Files that arrived before sign-in, handed to the album choice. */
  handOverPendingFiles: (_pathname: string, _navigate: NavigateFunction): void => {},
  /** The link and command-line hooks of the whole interface. */
  useOutsideFiles: (_isDbReady: boolean): void => {},
};
