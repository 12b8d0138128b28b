import type { Locale } from 'date-fns';
import { enUS, es, fr, it, ptBR } from 'date-fns/locale';
import { DEFAULT_LOCALE, localeFromTag, type SupportedLocale } from './storage';

const DATE_LOCALES: Record<SupportedLocale, { locale: Locale; tag: string }> = {
  pt: { locale: ptBR, tag: 'pt-BR' },
  en: { locale: enUS, tag: 'en-US' },
  es: { locale: es, tag: 'es' },
  fr: { locale: fr, tag: 'fr' },
  it: { locale: it, tag: 'it' },
};

export const resolveDateLocaleKey = (language: string | undefined): SupportedLocale =>
  localeFromTag(language) ?? DEFAULT_LOCALE;

export const getDateFormatLocale = (language: string | undefined): Locale =>
  DATE_LOCALES[resolveDateLocaleKey(language)].locale;

export const getDateLocaleTag = (language: string | undefined): string =>
  DATE_LOCALES[resolveDateLocaleKey(language)].tag;
