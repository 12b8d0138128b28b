export { CorrelationManager } from './correlation';
export { Logger, logger, loggerConfig, sqliteTransport } from './logger';
export { ConsoleTransport, SQLiteTransport } from './transports';
export { type LogContext, type LogEntry, LogLevel, LogLevelNames, type LoggerConfig, type Transport } from './types';
