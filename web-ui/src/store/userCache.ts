import type { UserEntity } from '@/services/authService';

// The signed-in user kept between starts, without the e-mail or other contact data.
export const USER_CACHE_KEY = 'tovrel_user';

const SAFE_FIELDS = ['id', 'nome', 'foto', 'avatar', 'initials', 'moeda', 'is_pro', 'tipo'] as const;

export function writeUserCache(user: UserEntity): void {
  const safe: Record<string, unknown> = {};
  for (const field of SAFE_FIELDS) if (user[field] !== undefined) safe[field] = user[field];
  try {
    localStorage.setItem(USER_CACHE_KEY, JSON.stringify(safe));
  } catch {
    // without the cache the next start asks the web service
  }
}

export function removeUserCache(): void {
  try {
    localStorage.removeItem(USER_CACHE_KEY);
  } catch {
    // nothing to remove
  }
}

/** The cached user as a record with empty e-mail and dates, or null (a broken value is removed). */
export function readUserCache(): UserEntity | null {
  let raw: string | null;
  try {
    raw = localStorage.getItem(USER_CACHE_KEY);
  } catch {
    return null;
  }
  if (raw === null || raw === 'undefined' || raw === 'null') return null;
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw);
  } catch {
    parsed = null;
  }
  const record = parsed as Record<string, unknown> | null;
  const valid =
    typeof record === 'object' && record !== null && record.id !== undefined && record.id !== null && record.id !== '' &&
    typeof record.nome === 'string' && record.nome !== '';
  if (!valid) {
    removeUserCache();
    return null;
  }
  return { ...(record as object), email: '', created_at: '', updated_at: '' } as UserEntity;
}
