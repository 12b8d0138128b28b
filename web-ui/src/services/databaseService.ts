import { invoke, invokeWithTimeout } from '@/lib/shell';

// The signed-in user's local database.

export const getDatabasePath = <T>(userId: string) => invoke<T>('get_database_path', { userId });

export interface DatabaseUser {
  userId: string;
  userName: string;
  userEmail: string;
}

/** Opens (or creates) the user's database; with `timeoutMs`, fails once that passes first. */
export const initUserDatabase = (user: DatabaseUser, timeoutMs?: number) =>
  timeoutMs === undefined ? invoke('init_user_database', { ...user }) : invokeWithTimeout<unknown>('init_user_database', { ...user }, timeoutMs);

export const resetDatabase = (userId: string) => invoke('reset_database_command', { userId });
