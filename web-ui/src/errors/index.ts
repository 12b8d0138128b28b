export { ERROR_REGISTRY, type ErrorCatalogueEntry, ErrorCode } from './catalogue';
export {
  errorHandler,
  ErrorHandler,
  type ErrorHandlerOptions,
  fingerprint,
  handleError,
  SAFE_CAUSE_FIELDS,
  SENTRY_DEDUP_MAX_ENTRIES,
  SENTRY_DEDUP_TTL_MS,
} from './ErrorHandler';
export {
  type ErrorCategory,
  type ErrorDefinition,
  type ErrorSeverity,
  getErrorCategory,
  getErrorDefinition,
  getErrorsByCategory,
  isRecoverable,
  isRetryable,
} from './registry';
export {
  AuthError,
  MonitorError,
  MultipartError,
  NetworkError,
  QueueError,
  StorageError,
  SystemError,
  toTovrelError,
  TovrelError,
  isTovrelError,
  UploadError,
  ValidationError,
} from './TovrelError';
