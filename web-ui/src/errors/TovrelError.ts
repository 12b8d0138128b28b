import { ErrorCode } from './catalogue';
import { type ErrorCategory, type ErrorSeverity, getErrorCategory } from './registry';

// Class names are written out: a minified build renames classes.

const INSTANCE_SEVERITY: Partial<Record<ErrorCategory, ErrorSeverity>> = {
  validation: 'low',
  auth: 'high',
  system: 'critical',
};

const INSTANCE_HINT: Record<ErrorCategory, string> = {
  validation: 'Corrija os dados e tente novamente',
  auth: 'Faça login novamente para continuar',
  network: 'Verifique sua conexão com a internet',
  upload: 'O upload será retentado automaticamente',
  multipart: 'O upload será retentado automaticamente',
  storage: 'Libere espaço em disco',
  monitor: 'Verifique as permissões da pasta',
  queue: '',
  system: 'Reinicie o aplicativo',
};

export type ErrorContext = Record<string, unknown>;

export interface TovrelErrorInit {
  code: string;
  message: string;
  userMessage?: string;
  cause?: unknown;
  context?: ErrorContext;
  recoverable?: boolean;
  retryable?: boolean;
}

export class TovrelError extends Error {
  override name = 'TovrelError';
  readonly code: string;
  readonly category: ErrorCategory;
  readonly userMessage: string;
  override readonly cause?: unknown;
  readonly context: ErrorContext;
  readonly recoverable: boolean;
  readonly retryable: boolean;
  readonly timestamp: number;

  constructor(init: TovrelErrorInit) {
    super(init.message);
    this.code = init.code;
    this.category = getErrorCategory(init.code);
    this.userMessage = init.userMessage ?? init.message;
    if (init.cause !== undefined) this.cause = init.cause;
    this.context = { ...(init.context ?? {}) };
    this.recoverable = init.recoverable ?? true;
    this.retryable = init.retryable ?? false;
    this.timestamp = Date.now();
  }

  get severity(): ErrorSeverity {
    return INSTANCE_SEVERITY[this.category] ?? 'medium';
  }

  get recoveryHint(): string | undefined {
    return INSTANCE_HINT[this.category] || undefined;
  }

  static from(value: unknown, code: string = ErrorCode.SYSTEM_UNKNOWN, context?: ErrorContext): TovrelError {
    if (value instanceof TovrelError) return value;
    if (value instanceof Error) return new TovrelError({ code, message: value.message, cause: value, context });
    if (typeof value === 'string') return new TovrelError({ code, message: value, context });
    return new TovrelError({ code, message: 'Unknown error occurred', context: { ...context, originalError: value } });
  }

  toJSON() {
    const cause = this.cause instanceof Error ? this.cause : undefined;
    return {
      name: this.name,
      code: this.code,
      category: this.category,
      message: this.message,
      userMessage: this.userMessage,
      context: this.context,
      recoverable: this.recoverable,
      retryable: this.retryable,
      timestamp: this.timestamp,
      stack: this.stack,
      cause: cause ? { name: cause.name, message: cause.message, stack: cause.stack } : undefined,
    };
  }

  override toString(): string {
    return `[${this.name} ${this.code}] ${this.message}`;
  }

  isCausedBy(type: abstract new (...args: never[]) => unknown): boolean {
    return this.cause instanceof type;
  }
}

/** A typed error of a category: its user message and flags are fixed, the code is given. */
function typedError(name: string, userMessage: string, recoverable: boolean, retryable: (code: string) => boolean) {
  return class extends TovrelError {
    constructor(code: string, message: string, context?: ErrorContext) {
      super({ code, message, context, userMessage, recoverable, retryable: retryable(code) });
      this.name = name;
    }
  };
}

const always = () => true;
const never = () => false;
const except = (code: string) => (given: string) => given !== code;

export const ValidationError = typedError('ValidationError', 'Arquivo inválido', false, never);
export const UploadError = typedError('UploadError', 'Erro no upload', true, always);
export const MultipartError = typedError('MultipartError', 'Erro no upload de vídeo', true, always);
export const QueueError = typedError('QueueError', 'Erro na fila de upload', true, except(ErrorCode.QUEUE_FULL));
export const MonitorError = typedError('MonitorError', 'Erro ao monitorar pasta', true, except(ErrorCode.MONITOR_FOLDER_NOT_FOUND));
export const AuthError = typedError('AuthError', 'Erro de autenticação', true, never);
export const StorageError = typedError('StorageError', 'Erro de armazenamento', true, except(ErrorCode.STORAGE_QUOTA_EXCEEDED));
export type ValidationError = InstanceType<typeof ValidationError>;
export type UploadError = InstanceType<typeof UploadError>;
export type MultipartError = InstanceType<typeof MultipartError>;
export type QueueError = InstanceType<typeof QueueError>;
export type MonitorError = InstanceType<typeof MonitorError>;
export type AuthError = InstanceType<typeof AuthError>;
export type StorageError = InstanceType<typeof StorageError>;

export class NetworkError extends TovrelError {
  constructor(message: string, cause?: unknown, context?: ErrorContext) {
    super({
      code: ErrorCode.NETWORK_CONNECTION_LOST,
      message,
      cause,
      context,
      userMessage: 'Erro de conexão',
      recoverable: true,
      retryable: true,
    });
    this.name = 'NetworkError';
  }
}

export class SystemError extends TovrelError {
  constructor(message: string, cause?: unknown, context?: ErrorContext) {
    super({
      code: ErrorCode.SYSTEM_UNKNOWN,
      message,
      cause,
      context,
      userMessage: 'Erro do sistema',
      recoverable: false,
      retryable: false,
    });
    this.name = 'SystemError';
  }
}

export function isTovrelError(value: unknown): value is TovrelError {
  return value instanceof TovrelError;
}

export function toTovrelError(value: unknown): TovrelError {
  if (value instanceof TovrelError) return value;
  if (value instanceof Error) return new SystemError(value.message, value);
  if (typeof value === 'string') return new SystemError(value);
  return new SystemError('Unknown error occurred', undefined, { originalError: value });
}
