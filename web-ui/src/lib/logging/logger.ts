import { CorrelationManager } from './correlation';
import { callerContext, errorRecord, normalizeMetadata, sanitizeMetadata } from './entry';
import { ConsoleTransport, SQLiteTransport } from './transports';
import { type LogEntry, LogLevel, type LoggerConfig, type Transport } from './types';

// Frames between the stack taken in emit() and the caller: emit, then the public method.
const CALLER_DEPTH = 2;

export class Logger {
  private config: LoggerConfig;
  private transports: Transport[] = [];

  constructor(config: LoggerConfig, transports: Transport[] = []) {
    this.config = { ...config };
    this.transports = [...transports];
  }

  debug(message: string, metadata?: unknown): void {
    this.emit(LogLevel.DEBUG, message, metadata, undefined);
  }

  info(message: string, metadata?: unknown): void {
    this.emit(LogLevel.INFO, message, metadata, undefined);
  }

  warn(message: string, metadata?: unknown): void {
    this.emit(LogLevel.WARN, message, metadata, undefined);
  }

  /** Always logged, whatever the level. An error object as second argument fills `error`. */
  error(message: string, errorOrMetadata?: unknown, metadata?: unknown): void {
    if (errorOrMetadata instanceof Error) this.emit(LogLevel.ERROR, message, metadata, errorOrMetadata);
    else this.emit(LogLevel.ERROR, message, errorOrMetadata, undefined);
  }

  async flush(): Promise<void> {
    await Promise.all(
      this.transports.map(async (t) => {
        try {
          await t.flush?.();
        } catch (e) {
          console.error('Transport flush failed:', e);
        }
      }),
    );
  }

  setLevel(level: LogLevel): void {
    this.config.level = level;
  }

  getLevel(): LogLevel {
    return this.config.level;
  }

  isLevelEnabled(level: LogLevel): boolean {
    return level >= this.config.level;
  }

  addTransport(transport: Transport): void {
    this.transports.push(transport);
  }

  removeTransport(transport: Transport): void {
    this.transports = this.transports.filter((t) => t !== transport);
  }

  clearTransports(): void {
    this.transports = [];
  }

  private emit(level: LogLevel, message: string, metadata: unknown, error: Error | undefined): void {
    if (level !== LogLevel.ERROR && !this.isLevelEnabled(level)) return;
    // Taken here, at a fixed depth below the caller; no tail call may sit in between.
    const stack = new Error().stack;
    let entry: LogEntry;
    try {
      const normalized = normalizeMetadata(metadata);
      const correlationId = this.config.correlationIdEnabled ? CorrelationManager.get() : null;
      const context = callerContext(stack, CALLER_DEPTH);
      entry = {
        timestamp: new Date().toISOString(),
        level,
        message,
        ...(correlationId ? { correlationId } : {}),
        ...(normalized ? { metadata: sanitizeMetadata(normalized) } : {}),
        ...(error ? { error: errorRecord(error) } : {}),
        ...(context ? { context } : {}),
      };
    } catch (e) {
      console.error('Logger failed to build an entry:', e);
      return;
    }
    for (const transport of this.transports) {
      try {
        transport.log(entry).catch((e: unknown) => console.error('Transport failed:', e));
      } catch (e) {
        console.error('Transport failed:', e);
      }
    }
  }
}

const development = import.meta.env.DEV;

export const loggerConfig: LoggerConfig = {
  level: development ? LogLevel.DEBUG : LogLevel.INFO,
  enableConsole: true,
  enableSqlite: true,
  correlationIdEnabled: true,
  prettyPrint: development,
};

export const sqliteTransport = new SQLiteTransport({ batchSize: 50, flushIntervalMs: 10_000 });

/** The interface's logger; its entries reach the system log through save_system_logs. */
export const logger = new Logger(loggerConfig, [new ConsoleTransport(loggerConfig.prettyPrint), sqliteTransport]);
