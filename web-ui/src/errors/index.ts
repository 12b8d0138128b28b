export { ERROR_REGISTRY, ErrorCode } from './catalogue';
export {
  ErrorHandler,
  fingerprint,
  handleError,
  SENTRY_DEDUP_MAX_ENTRIES,
  SENTRY_DEDUP_TTL_MS,
} from './ErrorHandler';
export {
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
  UploadError,
  ValidationError,
} from './TovrelError';
