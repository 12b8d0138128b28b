import { ERROR_REGISTRY, type ErrorCatalogueEntry, ErrorCode } from './catalogue';

export type ErrorCategory =
  | 'validation'
  | 'upload'
  | 'multipart'
  | 'queue'
  | 'monitor'
  | 'auth'
  | 'storage'
  | 'network'
  | 'system';

export type ErrorSeverity = 'low' | 'medium' | 'high' | 'critical';

const CATEGORY_BY_DIGIT: Record<string, ErrorCategory> = {
  '1': 'validation',
  '2': 'upload',
  '3': 'multipart',
  '4': 'queue',
  '5': 'monitor',
  '6': 'auth',
  '7': 'storage',
  '8': 'network',
  '9': 'system',
};
const DIGIT_BY_CATEGORY = Object.fromEntries(Object.entries(CATEGORY_BY_DIGIT).map(([d, c]) => [c, d]));

// A definition's severity; an error instance has a rule of its own (TovrelError).
const DEFINITION_SEVERITY: Record<ErrorCategory, ErrorSeverity> = {
  auth: 'critical',
  system: 'critical',
  upload: 'high',
  multipart: 'high',
  validation: 'medium',
  queue: 'medium',
  monitor: 'low',
  storage: 'low',
  network: 'low',
};

export interface ErrorDefinition extends ErrorCatalogueEntry {
  category: ErrorCategory;
  severity: ErrorSeverity;
}

const BY_CODE = new Map<string, ErrorCatalogueEntry>(ERROR_REGISTRY.map((e) => [e.code, e]));

const UNKNOWN_DEFINITION: ErrorDefinition = {
  code: ErrorCode.SYSTEM_UNKNOWN,
  technicalMessage: 'Unknown error',
  userMessage: 'Erro desconhecido',
  recoveryHint: 'Tente novamente ou contate o suporte',
  category: 'system',
  severity: 'critical',
};

export function getErrorCategory(code: string): ErrorCategory {
  return CATEGORY_BY_DIGIT[code.startsWith('ERR_') ? code.charAt(4) : ''] ?? 'system';
}

export function getErrorDefinition(code: string): ErrorDefinition {
  const entry = BY_CODE.get(code);
  if (!entry) return UNKNOWN_DEFINITION;
  const category = getErrorCategory(code);
  return { ...entry, category, severity: DEFINITION_SEVERITY[category] };
}

export function getErrorsByCategory(category: string): ErrorCatalogueEntry[] {
  const digit = DIGIT_BY_CATEGORY[category] ?? DIGIT_BY_CATEGORY.system;
  return ERROR_REGISTRY.filter((e) => e.code.startsWith(`ERR_${digit}`));
}

const NOT_RETRYABLE = new Set<string>([
  ErrorCode.AUTH_INVALID_CREDENTIALS,
  ErrorCode.AUTH_FORBIDDEN,
  ErrorCode.UPLOAD_ABORTED,
  ErrorCode.QUEUE_CANCELLED,
  ErrorCode.STORAGE_QUOTA_EXCEEDED,
  ErrorCode.UPLOAD_QUOTA_EXCEEDED,
  ErrorCode.SYSTEM_DISK_FULL,
  ErrorCode.SYSTEM_OUT_OF_MEMORY,
]);
const NOT_RECOVERABLE = new Set<string>([
  ErrorCode.SYSTEM_CRITICAL,
  ErrorCode.SYSTEM_OUT_OF_MEMORY,
  ErrorCode.STORAGE_CORRUPTED,
]);

export function isRetryable(code: string): boolean {
  const category = getErrorCategory(code);
  if (category === 'validation') return false;
  if (category === 'network') return true;
  return !NOT_RETRYABLE.has(code);
}

export function isRecoverable(code: string): boolean {
  return getErrorCategory(code) === 'validation' || !NOT_RECOVERABLE.has(code);
}
