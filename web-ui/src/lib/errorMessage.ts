import i18n from '@/i18n';

const nonBlank = (value: unknown): value is string => typeof value === 'string' && value.trim() !== '';

/**
 * The text of a failure as it is kept (logs, stored errors). A back-end error object of one
 * key, such as {Database: "..."}, shows as its JSON text.
 */
export function getErrorMessage(error: unknown, fallback: string): string {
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
