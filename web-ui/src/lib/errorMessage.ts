import i18n from '@/i18n';

const nonBlank = (value: unknown): value is string => typeof value === 'string' && value.trim() !== '';

// The kinds of the back end's error object, which reaches the interface as {Kind: message}.
const APP_ERROR_KINDS = new Set([
  'Database', 'Io', 'Serialization', 'Validation', 'NotFound', 'Lock', 'Initialization', 'Network', 'Permission', 'Internal',
]);

/** The message of a back-end error object, or of its JSON text; undefined for anything else. */
export function appErrorMessage(error: unknown): string | undefined {
  let value = error;
  if (typeof value === 'string') {
    if (!value.trimStart().startsWith('{')) return undefined;
    try {
      value = JSON.parse(value);
    } catch {
      return undefined;
    }
  }
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return undefined;
  const entries = Object.entries(value);
  if (entries.length !== 1) return undefined;
  const [kind, message] = entries[0];
  return APP_ERROR_KINDS.has(kind) && typeof message === 'string' ? message : undefined;
}

/**
 * The text of a failure as it is kept (logs, stored errors) and shown. A back-end error object
 * such as {Database: "..."} shows as its message alone, never as its JSON text.
 */
export function getErrorMessage(error: unknown, fallback: string): string {
  const appMessage = appErrorMessage(error instanceof Error ? error.message : error);
  if (appMessage !== undefined) return nonBlank(appMessage) ? appMessage : fallback;
  if (nonBlank(error)) return error;
  if (error instanceof Error && error.message) return error.message;
  if (typeof error === 'object' && error !== null) {
    const record = error as Record<string, unknown>;
    for (const field of ['message', 'error', 'cause'] as const) {
      if (nonBlank(record[field])) return record[field] as string;
    }
    const cause = record.cause;
    if (typeof cause === 'object' && cause !== null && nonBlank((cause as Record<string, unknown>).message)) {
      return (cause as Record<string, string>).message;
    }
    let json: string | undefined;
    try {
      json = JSON.stringify(error);
    } catch {
      json = undefined;
    }
    if (json && json !== '{}' && json !== '[]') return json;
  }
  return fallback;
}

/** The same text in the interface language when it is exactly a dictionary key. */
export function tError(error: unknown, fallback: string): string {
  const text = getErrorMessage(error, fallback);
  return i18n.t(text, { defaultValue: text });
}
