import { safeToISOString } from '@/lib/date';
import { logger } from '@/lib/logging';
import { observabilityService } from '@/services/observabilityService';
import { ErrorCode } from './catalogue';
import { type ErrorCategory, getErrorDefinition } from './registry';
import { type ErrorContext, type TovrelError, isTovrelError, toTovrelError } from './TovrelError';

export const SENTRY_DEDUP_TTL_MS = 900_000;
export const SENTRY_DEDUP_MAX_ENTRIES = 500;
/** The only fields copied from a cause: an HTTP client error also holds the bearer token. */
export const SAFE_CAUSE_FIELDS = ['name', 'message', 'code', 'status', 'statusCode'] as const;

export type NotificationType = 'error' | 'warning';
export type NotificationCallback = (message: string, type: NotificationType) => void;

export interface ErrorHandlerOptions {
  logToConsole?: boolean;
  sendToSentry?: boolean;
  showUserNotification?: boolean;
  context?: ErrorContext;
  customUserMessage?: string;
}

const AUTO_CONTEXT_KEYS: Partial<Record<ErrorCategory, readonly string[]>> = {
  upload: ['fileName', 'fileSize', 'filePath', 'targetId', 'targetType', 'uploadId', 'folderId', 'url', 'statusCode', 'retryCount'],
  multipart: ['fileName', 'fileSize', 'filePath', 'targetId', 'targetType', 'uploadId', 'folderId', 'url', 'statusCode', 'retryCount'],
  network: ['url', 'method', 'statusCode', 'statusText', 'timeout'],
  auth: ['endpoint', 'statusCode'],
  monitor: ['folderPath', 'folderId', 'fileCount'],
  validation: ['field', 'value', 'rule'],
};

const NEVER_REPORTED = new Set<string>([ErrorCode.UPLOAD_ABORTED, ErrorCode.QUEUE_CANCELLED, ErrorCode.AUTH_INVALID_CREDENTIALS]);

const UUID = /[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}/gi;
const LONG_NUMBER = /\b\d{10,}\b/g;

/** Failures that differ only in ids or long numbers share a fingerprint. */
export function fingerprint(error: TovrelError): string {
  return `${error.code}:${error.message.replace(UUID, 'UUID').replace(LONG_NUMBER, 'NUM')}`;
}

function qualifiesForReport(error: TovrelError): boolean {
  if (error.code === ErrorCode.SYSTEM_CRITICAL) return true;
  if (error.recoverable || error.category === 'validation') return false;
  return !NEVER_REPORTED.has(error.code);
}

const isPrimitive = (v: unknown) => typeof v === 'string' || typeof v === 'number' || typeof v === 'boolean';

function safeCause(cause: unknown): Record<string, unknown> {
  const source = (typeof cause === 'object' && cause !== null ? cause : { message: String(cause) }) as Record<string, unknown>;
  const out: Record<string, unknown> = {
    name: source.name,
    message: source.message,
    stack: source.stack,
  };
  for (const field of SAFE_CAUSE_FIELDS) {
    const value = source[field];
    if (isPrimitive(value)) out[field] = value;
  }
  for (const key of Object.keys(out)) if (out[key] === undefined) delete out[key];
  return out;
}

function copyContext(context: ErrorContext): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(context)) {
    if (typeof value !== 'object' || value === null) {
      out[key] = value;
      continue;
    }
    try {
      out[key] = JSON.parse(JSON.stringify(value));
    } catch {
      const type = (value as { constructor?: { name?: string } }).constructor?.name || 'Object';
      let stringified: string;
      try {
        stringified = String(value);
      } catch {
        stringified = '[unprintable]';
      }
      out[key] = { type, stringified };
    }
  }
  return out;
}

function environment(): Record<string, unknown> {
  const nav = globalThis.navigator;
  return {
    userAgent: nav?.userAgent,
    online: nav?.onLine,
    language: nav?.language,
    platform: nav?.platform,
    url: globalThis.location?.href,
    hasLocalStorage: true,
  };
}

export class ErrorHandler {
  private reported = new Map<string, number>();
  private notify: NotificationCallback | undefined;

  setNotificationCallback(callback: NotificationCallback | undefined): void {
    this.notify = callback;
  }

  clearTracking(): void {
    this.reported.clear();
  }

  /** Never throws: turns any failure into a catalogued error, logs, reports and notifies. */
  handle(value: unknown, options: ErrorHandlerOptions = {}): TovrelError {
    const error = isTovrelError(value) ? value : toTovrelError(value);
    try {
      this.process(error, options);
    } catch (e) {
      console.error('[ErrorHandler] falha ao tratar erro:', e);
    }
    return error;
  }

  handleBatch(values: readonly unknown[], options: ErrorHandlerOptions = {}): void {
    const groups = new Map<string, TovrelError[]>();
    for (const value of values) {
      const error = isTovrelError(value) ? value : toTovrelError(value);
      groups.set(error.code, [...(groups.get(error.code) ?? []), error]);
    }
    for (const [code, errors] of groups) {
      errors.forEach((error, i) => this.handle(error, i === 0 ? options : { ...options, showUserNotification: false }));
      logger.info(`Handled ${errors.length} errors of type ${code}`);
    }
  }

  private process(error: TovrelError, options: ErrorHandlerOptions): void {
    const {
      logToConsole = import.meta.env.DEV,
      sendToSentry = true,
      showUserNotification = true,
      context,
      customUserMessage,
    } = options;
    if (context) Object.assign(error.context, context);
    const definition = getErrorDefinition(error.code);

    if (logToConsole) {
      logger.error(`[${error.code}] ${error.message}`, error, {
        code: error.code,
        category: error.category,
        userMessage: definition.userMessage,
        context: error.context,
        recoverable: error.recoverable,
        retryable: error.retryable,
        cause: error.cause,
      });
    }

    if (sendToSentry && qualifiesForReport(error)) {
      const print = fingerprint(error);
      const now = Date.now();
      const last = this.reported.get(print);
      if (last !== undefined && now - last < SENTRY_DEDUP_TTL_MS) {
        logger.debug('Erro já enviado ao Sentry nesta janela, ignorando duplicata', { code: error.code, fingerprint: print });
      } else {
        this.report(error);
        this.remember(print, now);
      }
    }

    if (showUserNotification) {
      const hint = definition.recoveryHint ? `\n${definition.recoveryHint}` : '';
      const text = customUserMessage ?? `${definition.userMessage}${hint}`;
      const type: NotificationType = error.recoverable ? 'warning' : 'error';
      if (this.notify) this.notify(text, type);
      else logger.warn('No notification callback set');
    }
  }

  private remember(print: string, now: number): void {
    this.reported.delete(print);
    this.reported.set(print, now); // a Map keeps insertion order: the first entries are the oldest
    if (this.reported.size <= SENTRY_DEDUP_MAX_ENTRIES) return;
    for (const [key, at] of this.reported) if (now - at >= SENTRY_DEDUP_TTL_MS) this.reported.delete(key);
    for (const key of this.reported.keys()) {
      if (this.reported.size <= SENTRY_DEDUP_MAX_ENTRIES) break;
      this.reported.delete(key);
    }
  }

  private report(error: TovrelError): void {
    const context = copyContext(error.context);
    const autoKeys = AUTO_CONTEXT_KEYS[error.category] ?? [];
    const auto = Object.fromEntries(
      autoKeys.filter((k) => context[k] !== undefined && context[k] !== null).map((k) => [k, context[k]]),
    );
    const contexts: Record<string, Record<string, unknown>> = {
      error: {
        code: error.code,
        category: error.category,
        message: error.message,
        userMessage: error.userMessage,
        recoverable: error.recoverable,
        retryable: error.retryable,
        severity: error.severity,
        recoveryHint: error.recoveryHint,
        timestamp: error.timestamp,
        timestampISO: safeToISOString(error.timestamp),
        ...(error.stack ? { stack: error.stack } : {}),
      },
      ...(error.cause !== undefined ? { cause: safeCause(error.cause) } : {}),
      context,
      ...(Object.keys(auto).length > 0 ? { auto } : {}),
      environment: environment(),
    };
    observabilityService.captureException(error, {
      level: error.recoverable ? 'info' : 'error',
      contexts,
      extra: {
        code: error.code,
        category: error.category,
        context,
        recoverable: error.recoverable,
        retryable: error.retryable,
        timestamp: error.timestamp,
        // the copied context: the error's own may hold objects that must not be sent whole
        errorJSON: { ...error.toJSON(), context },
      },
      tags: {
        error_code: error.code,
        error_category: error.category,
        error_severity: error.severity,
        recoverable: String(error.recoverable),
        retryable: String(error.retryable),
      },
    });
  }
}

export const errorHandler = new ErrorHandler();

export function handleError(value: unknown, options?: ErrorHandlerOptions): TovrelError {
  return errorHandler.handle(value, options);
}
