import { PAUSED_WHEN_HIDDEN_MAX_MS } from '@/lib/hiddenPause';
import { sanitizeMetadata } from './entry';
import { type LogEntry, LogLevel, LogLevelNames, type Transport } from './types';
import { saveSystemLogs } from '@/services/systemService';

const COLOURS: Record<LogLevel, string> = {
  [LogLevel.DEBUG]: '#888',
  [LogLevel.INFO]: '#4488ff',
  [LogLevel.WARN]: '#ffaa00',
  [LogLevel.ERROR]: '#ff4444',
};

function consoleMethod(level: LogLevel): 'log' | 'warn' | 'error' {
  if (level === LogLevel.ERROR) return 'error';
  return level === LogLevel.WARN ? 'warn' : 'log';
}

/** Local time as HH:MM:SS.mmm. */
export function clockText(timestamp: string): string {
  const date = new Date(timestamp);
  if (!Number.isFinite(date.getTime())) return '--:--:--.---';
  const p = (n: number, w = 2) => String(n).padStart(w, '0');
  return `${p(date.getHours())}:${p(date.getMinutes())}:${p(date.getSeconds())}.${p(date.getMilliseconds(), 3)}`;
}

export class ConsoleTransport implements Transport {
  constructor(private readonly pretty: boolean) {}

  async log(entry: LogEntry): Promise<void> {
    const method = consoleMethod(entry.level);
    if (!this.pretty) {
      const metadata = entry.metadata ? sanitizeMetadata(entry.metadata) : undefined;
      console[method](JSON.stringify({ ...entry, ...(metadata ? { metadata } : {}) }));
      return;
    }
    const parts = [clockText(entry.timestamp), `%c${LogLevelNames[entry.level].padEnd(5)}%c`];
    if (entry.correlationId) parts.push(`[${entry.correlationId}]`);
    if (entry.context) parts.push(`${entry.context.file}:${entry.context.line}`);
    parts.push(entry.message);
    console[method](parts.join(' '), `color: ${COLOURS[entry.level]}; font-weight: bold`, '');
    if (entry.metadata && Object.keys(entry.metadata).length > 0) console[method]('metadata:', entry.metadata);
    if (entry.error) console.error('error:', entry.error.stack || entry.error.message || 'Unknown error');
  }
}

export interface SQLiteTransportOptions {
  batchSize?: number;
  flushIntervalMs?: number;
  /** Entries kept while the back end refuses them (before sign-in); the oldest go first. */
  maxBuffered?: number;
}

/** Fills what save_system_logs needs of an entry. */
function complete(entry: LogEntry): LogEntry {
  const out = { ...entry };
  if (entry.error) {
    out.error = { ...entry.error, name: entry.error.name || 'Error', message: entry.error.message || 'Unknown error' };
  }
  if (entry.context) {
    const c = entry.context;
    out.context = {
      service: c.service || 'unknown',
      function: c.function || 'unknown',
      file: c.file || 'unknown',
      line: c.line || 0,
    };
  }
  return out;
}

/**
 * Sends entries to the system log in batches: at once when a batch is full, else every flush
 * interval. A refused batch goes back to the front, so entries are stored in logging order.
 * Its own failures go to the console only, so that logging a failure cannot loop.
 */
export class SQLiteTransport implements Transport {
  private readonly batchSize: number;
  private readonly maxBuffered: number;
  private buffer: LogEntry[] = [];
  private flushing = false;
  private dropped = 0;
  // After a refused batch, only the timer tries again: no call per new entry while refused.
  private waitForTimer = false;
  private timer: ReturnType<typeof setInterval> | undefined;
  private readonly onVisibility: (() => void) | undefined;

  constructor(options: SQLiteTransportOptions = {}) {
    this.batchSize = options.batchSize ?? 50;
    this.maxBuffered = options.maxBuffered ?? 5000;
    const interval = options.flushIntervalMs ?? 10_000;
    const tick = () => {
      this.waitForTimer = false;
      void this.flush();
    };
    this.timer = setInterval(tick, interval);
    // A hidden window keeps no timer: what waits is sent as it hides, and again once it shows.
    if (interval <= PAUSED_WHEN_HIDDEN_MAX_MS && typeof document !== 'undefined') {
      this.onVisibility = () => {
        clearInterval(this.timer);
        this.timer = undefined;
        tick();
        if (document.visibilityState !== 'hidden') this.timer = setInterval(tick, interval);
      };
      document.addEventListener('visibilitychange', this.onVisibility);
    }
  }

  get pending(): number {
    return this.buffer.length;
  }

  async log(entry: LogEntry): Promise<void> {
    this.buffer.push(entry);
    this.trim();
    if (this.buffer.length >= this.batchSize && !this.waitForTimer) await this.flush();
  }

  async flush(): Promise<void> {
    if (this.flushing || this.buffer.length === 0) return;
    this.flushing = true;
    const batch = this.buffer.splice(0, this.batchSize);
    let sent = false;
    try {
      await saveSystemLogs(batch.map(complete));
      sent = true;
    } catch (error) {
      console.error('Failed to save logs to SQLite:', error);
      this.buffer.unshift(...batch);
      this.trim();
      this.waitForTimer = true;
    } finally {
      this.flushing = false;
    }
    if (!sent) return;
    if (this.dropped > 0) {
      console.warn(`[Logger] ${this.dropped} entradas antigas descartadas enquanto o banco não aceitava logs`);
      this.dropped = 0;
    }
    if (this.buffer.length >= this.batchSize) await this.flush();
  }

  async destroy(): Promise<void> {
    clearInterval(this.timer);
    this.timer = undefined;
    if (this.onVisibility) document.removeEventListener('visibilitychange', this.onVisibility);
    await this.flush();
  }

  private trim(): void {
    const excess = this.buffer.length - this.maxBuffered;
    if (excess > 0) {
      this.buffer.splice(0, excess);
      this.dropped += excess;
    }
  }
}
