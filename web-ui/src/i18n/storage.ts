
import { getPreference } from '@/services/preferenceService';
import { getSystemLocale } from '@/services/systemService';
export const SUPPORTED_LOCALES = ['pt', 'en', 'es', 'fr', 'it'] as const;
export type SupportedLocale = (typeof SUPPORTED_LOCALES)[number];
export const DEFAULT_LOCALE: SupportedLocale = 'pt';

export const LOCALE_STORAGE_KEY = 'tovrel_locale';
export const LOCALE_PREFERENCE_KEY = 'app_locale';

export function isSupportedLocale(value: unknown): value is SupportedLocale {
  return typeof value === 'string' && (SUPPORTED_LOCALES as readonly string[]).includes(value);
}

/** "fr-CA" → "fr"; a language outside the five gives null. */
export function localeFromTag(tag: unknown): SupportedLocale | null {
  if (typeof tag !== 'string') return null;
  const subtag = tag.split(/[-_]/)[0].toLowerCase();
  return isSupportedLocale(subtag) ? subtag : null;
}

function storedLocale(): string | null {
  try {
    return localStorage.getItem(LOCALE_STORAGE_KEY);
  } catch {
    return null; // unreadable storage counts as empty
  }
}

export function writeStoredLocale(code: SupportedLocale): void {
  try {
    localStorage.setItem(LOCALE_STORAGE_KEY, code);
  } catch {
    // the preference in the database still holds the choice once signed in
  }
}

/** The start language: the stored choice, else the webview's language, else Portuguese. */
export function readLocaleSync(webviewLanguage: string | undefined = globalThis.navigator?.language): SupportedLocale {
  const stored = storedLocale();
  if (isSupportedLocale(stored)) return stored;
  return localeFromTag(webviewLanguage) ?? DEFAULT_LOCALE;
}

export function hasUserChosenLocale(): boolean {
  return isSupportedLocale(storedLocale());
}

/** The system language as the back end reads it (the webview's own report does not follow it). */
export async function detectSystemLocale(): Promise<SupportedLocale | null> {
  try {
    const code = await getSystemLocale();
    return isSupportedLocale(code) ? code : null;
  } catch {
    return null;
  }
}

/** The language stored with the signed-in user; it also replaces the local copy. */
export async function hydrateLocaleFromDB(): Promise<SupportedLocale | null> {
  try {
    const code = await getPreference(LOCALE_PREFERENCE_KEY);
    if (!isSupportedLocale(code)) return null;
    writeStoredLocale(code);
    return code;
  } catch {
    return null;
  }
}
