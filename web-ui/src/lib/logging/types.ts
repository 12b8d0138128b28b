export enum LogLevel {
  DEBUG = 0,
  INFO = 1,
  WARN = 2,
  ERROR = 3,
}

export const LogLevelNames: Record<LogLevel, string> = {
  [LogLevel.DEBUG]: 'DEBUG',
  [LogLevel.INFO]: 'INFO',
  [LogLevel.WARN]: 'WARN',
  [LogLevel.ERROR]: 'ERROR',
};

export interface LogContext {
  service: string;
  function: string;
  file: string;
  line: number;
}

export interface LogEntry {
  timestamp: string;
  level: LogLevel;
  message: string;
  correlationId?: string;
  userId?: string;
  metadata?: Record<string, unknown>;
  error?: { name: string; message: string; stack?: string };
  context?: LogContext;
}

export interface Transport {
  log(entry: LogEntry): Promise<void>;
  flush?(): Promise<void>;
}

export interface LoggerConfig {
  level: LogLevel;
  enableConsole: boolean;
  enableSqlite: boolean;
  correlationIdEnabled: boolean;
  prettyPrint: boolean;
}
