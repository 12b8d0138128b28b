import i18n from 'i18next';
import { getDateLocaleTag } from './dateLocales';

// The one number formatter of the interface: every count and size it shows, in its language.
const formatters = new Map<string, Intl.NumberFormat>();

export function formatNumber(value: number, options: { minFraction?: number; maxFraction?: number } = {}, language = i18n.language): string {
  const tag = getDateLocaleTag(language);
  const { minFraction = 0, maxFraction = Math.max(minFraction, 0) } = options;
  const key = `${tag}|${minFraction}|${maxFraction}`;
  let formatter = formatters.get(key);
  if (!formatter) {
    formatter = new Intl.NumberFormat(tag, { useGrouping: true, minimumFractionDigits: minFraction, maximumFractionDigits: maxFraction });
    formatters.set(key, formatter);
  }
  return formatter.format(value);
}
