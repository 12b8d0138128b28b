export { CorrelationManager } from './correlation';
export { Logger, logger } from './logger';
export { ConsoleTransport, SQLiteTransport } from './transports';
export { type LogEntry, LogLevel, type LoggerConfig, type Transport } from './types';
