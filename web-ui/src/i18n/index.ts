import i18n from 'i18next';
import { initReactI18next } from 'react-i18next';
import { formatNumber } from './numbers';
import en from './locales/en.json';
import es from './locales/es.json';
import fr from './locales/fr.json';
import it from './locales/it.json';
import pt from './locales/pt.json';
import {
  DEFAULT_LOCALE,
  LOCALE_PREFERENCE_KEY,
  readLocaleSync,
  SUPPORTED_LOCALES,
  type SupportedLocale,
  writeStoredLocale,
} from './storage';
import { setPreference } from '@/services/preferenceService';

// The Portuguese text is the key. Keys are whole texts ("." and ":" included), so nothing is
// split; an empty translation counts as missing; values are inserted unescaped, which is safe
// only because no translation is ever rendered as HTML.
export const resources = {
  pt: { translation: pt as Record<string, string> },
  en: { translation: en as Record<string, string> },
  es: { translation: es as Record<string, string> },
  fr: { translation: fr as Record<string, string> },
  it: { translation: it as Record<string, string> },
};

void i18n.use(initReactI18next).init({
  resources,
  lng: readLocaleSync(),
  fallbackLng: DEFAULT_LOCALE,
  supportedLngs: [...SUPPORTED_LOCALES],
  nonExplicitSupportedLngs: true,
  load: 'languageOnly',
  keySeparator: false,
  nsSeparator: false,
  returnEmptyString: false,
  returnNull: false,
  // Every number put into a text is written in the text's language.
  interpolation: {
    escapeValue: false,
    alwaysFormat: true,
    format: (value: unknown, _format: unknown, lng: string | undefined) =>
      (typeof value === 'number' && Number.isFinite(value) ? formatNumber(value, { maxFraction: 2 }, lng) : value) as string,
  },
  initAsync: false,
  showSupportNotice: false,
  react: { useSuspense: false },
});

export default i18n;

/** The current interface language as one of the five codes. */
export function currentLocale(): SupportedLocale {
  return (i18n.resolvedLanguage as SupportedLocale | undefined) ?? DEFAULT_LOCALE;
}

export async function changeLocale(code: SupportedLocale): Promise<void> {
  if (currentLocale() !== code) await i18n.changeLanguage(code);
}

/** A language the user chose: kept locally, then with the user (ignored before sign-in), then shown. */
export async function persistLocale(code: SupportedLocale): Promise<void> {
  writeStoredLocale(code);
  try {
    await setPreference(LOCALE_PREFERENCE_KEY, code);
  } catch {
    // no database before sign-in: the local copy covers the next start
  }
  await changeLocale(code);
}
