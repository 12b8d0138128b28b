import { invoke } from '@/lib/shell';

// The user's preferences, kept by the back end in the user's database as text.

/** The stored text of a preference, or null when it was never set. */
export const getPreference = (key: string) => invoke<string | null>('get_preference', { key });

export const setPreference = (key: string, value: string) => invoke('set_preference', { key, value });
