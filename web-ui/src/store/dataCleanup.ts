import { dataCleanupService } from '@/services/dataCleanupService';
import { useAuthStore } from './authStore';

/** Deletes the signed-in user's local data, signs out and ends the program. */
export function clearAllDataAndExit(): Promise<void> {
  const { user, logout } = useAuthStore.getState();
  return dataCleanupService.clearAllDataAndExit(user, logout);
}
