import i18n from '@/i18n';
import { getDateLocaleTag } from '@/i18n/dateLocales';

// Database times are UTC "YYYY-MM-DD HH:MM:SS"; system-log and activity-log rows carry RFC 3339.

const FUTURE_TOLERANCE_MS = 5 * 60 * 1000;

export function isValidDate(value: unknown): value is Date {
  return value instanceof Date && Number.isFinite(value.getTime());
}

function hasZone(text: string): boolean {
  return text.includes('Z') || text.includes('+') || text.indexOf('-', 10) !== -1;
}

/**
 * Reads a stored time; a text without a zone is UTC. A time more than 5 minutes ahead is taken
 * as now, which hides clock and zone errors.
 */
export function parseSqliteDate(text: string | null | undefined): Date | null {
  if (!text) return null;
  const date = new Date(hasZone(text) ? text : `${text.replace(' ', 'T')}Z`);
  if (!isValidDate(date)) return null;
  const now = Date.now();
  if (date.getTime() - now > FUTURE_TOLERANCE_MS) {
    console.warn(`[date] data no futuro (${text}); usando a hora atual`);
    return new Date(now);
  }
  return date;
}

export function safeParseDate(value: unknown): Date | null {
  if (value === null || value === undefined) return null;
  if (value instanceof Date) return isValidDate(value) ? value : null;
  if (typeof value === 'number') {
    if (!Number.isFinite(value)) return null;
    const date = new Date(value);
    return isValidDate(date) ? date : null;
  }
  if (typeof value !== 'string') return null;
  const text = value.trim();
  if (!text) return null;
  const stored = parseSqliteDate(text);
  if (stored) return stored;
  const general = new Date(text);
  return isValidDate(general) ? general : null;
}

export function safeToISOString(value: unknown): string | null {
  return safeParseDate(value)?.toISOString() ?? null;
}

const pad = (n: number) => String(n).padStart(2, '0');

function toUtcText(date: Date): string {
  return (
    `${date.getUTCFullYear()}-${pad(date.getUTCMonth() + 1)}-${pad(date.getUTCDate())} ` +
    `${pad(date.getUTCHours())}:${pad(date.getUTCMinutes())}:${pad(date.getUTCSeconds())}`
  );
}

function localDayAt(day: string, h: number, m: number, s: number): string {
  const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(day.trim());
  if (!match) return '';
  const date = new Date(Number(match[1]), Number(match[2]) - 1, Number(match[3]), h, m, s);
  return isValidDate(date) ? toUtcText(date) : '';
}

/** The first second of a local day, as a UTC database time. */
export const localDateToUtcStart = (day: string) => localDayAt(day, 0, 0, 0);
/** The last second of a local day, as a UTC database time. */
export const localDateToUtcEnd = (day: string) => localDayAt(day, 23, 59, 59);

/** Local date and time in the interface language; without seconds the year is left out too. */
export function formatDatePTBR(input: string | Date | null | undefined, includeSeconds = true): string {
  if (input === null || input === undefined || input === '') return '-';
  const date = typeof input === 'string' ? parseSqliteDate(input) : input;
  if (!isValidDate(date)) return '-';
  return date.toLocaleString(getDateLocaleTag(i18n.language), {
    day: '2-digit',
    month: '2-digit',
    hour: '2-digit',
    minute: '2-digit',
    ...(includeSeconds ? { year: 'numeric', second: '2-digit' } : {}),
  });
}
