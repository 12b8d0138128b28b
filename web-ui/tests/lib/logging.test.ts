import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  ConsoleTransport,
  CorrelationManager,
  type LogEntry,
  Logger,
  type LoggerConfig,
  LogLevel,
  SQLiteTransport,
  type Transport,
} from '@/lib/logging';
import { callerContext, parseFrame } from '@/lib/logging/entry';
import { setTransport } from '@/lib/shell';
import { createFakeShell } from '../support/fakeShell';

const config = (over: Partial<LoggerConfig> = {}): LoggerConfig => ({
  level: LogLevel.INFO,
  enableConsole: false,
  enableSqlite: false,
  correlationIdEnabled: true,
  prettyPrint: false,
  ...over,
});

function recorder() {
  const entries: LogEntry[] = [];
  const transport: Transport = { log: async (e) => void entries.push(e) };
  return { entries, transport };
}

afterEach(() => {
  CorrelationManager.clear();
  vi.useRealTimers();
});

describe('levels', () => {
  it.each([
    ['a production build', LogLevel.INFO, ['info', 'warn', 'error']],
    ['a development build', LogLevel.DEBUG, ['debug', 'info', 'warn', 'error']],
    ['the level set to ERROR', LogLevel.ERROR, ['error']],
  ])('%s keeps %j', (_what, level, kept) => {
    const r = recorder();
    const log = new Logger(config({ level }), [r.transport]);
    log.debug('debug');
    log.info('info');
    log.warn('warn');
    log.error('error');
    expect(r.entries.map((e) => e.message)).toEqual(kept);
    expect(r.entries.map((e) => e.level)).toEqual(kept.map((k) => ['debug', 'info', 'warn', 'error'].indexOf(k)));
  });
});

describe('metadata', () => {
  class Point {
    toString() {
      return 'Point(1,2)';
    }
  }
  const cyclic: Record<string, unknown> = { a: 1 };
  cyclic.self = cyclic;
  const boom = new TypeError('boom');

  it.each([
    ['a number', 5, { value: 5 }],
    ['a text', 'x', { value: 'x' }],
    ['a boolean', false, { value: false }],
    ['a list', [1, 2], { items: [1, 2] }],
    ['absent and null keys', { a: null, b: undefined, c: 0 }, { c: 0 }],
    ['a date', { at: new Date(Date.UTC(2024, 0, 2)) }, { at: '2024-01-02T00:00:00.000Z' }],
    ['an invalid date', { at: new Date(NaN) }, { at: 'Invalid Date' }],
    ['an error', { e: boom }, { e: { name: 'TypeError', message: 'boom', stack: boom.stack } }],
    ['a nested object', { outer: { inner: null, keep: 's' } }, { outer: { keep: 's' } }],
    ['a class instance', { p: new Point() }, { p: 'Point(1,2)' }],
    ['lists inside, untouched', { list: [null, new Point()] }, { list: [null, new Point()] }],
    ['a cycle', { c: cyclic }, { c: { a: 1, self: '[Circular]' } }],
    ['a symbol', Symbol('s'), { value: 'Symbol(s)' }],
  ])('%s is stored as expected', (_what, metadata, stored) => {
    const r = recorder();
    new Logger(config(), [r.transport]).info('m', metadata);
    expect(r.entries[0].metadata).toEqual(stored);
  });

  it('no metadata leaves the key out', () => {
    const r = recorder();
    new Logger(config(), [r.transport]).info('m', null);
    expect(r.entries[0]).not.toHaveProperty('metadata');
  });

  it('error() takes an error object, then metadata, or metadata alone', () => {
    const r = recorder();
    const log = new Logger(config(), [r.transport]);
    log.error('falhou', boom, { uploadId: 'u1' });
    log.error('falhou de novo', { code: 7 });
    expect(r.entries[0].error).toEqual({ name: 'TypeError', message: 'boom', stack: boom.stack });
    expect(r.entries[0].metadata).toEqual({ uploadId: 'u1' });
    expect(r.entries[1]).not.toHaveProperty('error');
    expect(r.entries[1].metadata).toEqual({ code: 7 });
  });
});

describe('caller context', () => {
  function logsFromHere(log: Logger, level: 'debug' | 'info' | 'warn' | 'error') {
    log[level]('x'); const probe = new Error().stack; // prettier-ignore
    return probe;
  }

  it.each(['debug', 'info', 'warn', 'error'] as const)('names the function, file and line calling %s', (level) => {
    const r = recorder();
    const log = new Logger(config({ level: LogLevel.DEBUG }), [r.transport]);
    const probe = logsFromHere(log, level);
    const expectedLine = callerContext(probe, 0)?.line;
    expect(r.entries[0].context).toEqual({
      service: 'tovrel-uploader',
      function: 'logsFromHere',
      file: 'logging.test.ts',
      line: expectedLine,
    });
    expect(expectedLine).toBeGreaterThan(0);
  });

  it.each([
    ['V8 named', '    at saveItem (http://localhost:5173/src/stores/queue.ts:42:7)', 'saveItem', 'queue.ts', 42],
    ['V8 method', '    at Object.upload [as run] (app://localhost/assets/index-abc.js:1:2345)', 'Object.upload [as run]', 'index-abc.js', 1],
    ['V8 anonymous', '    at http://localhost/assets/index-abc.js:10:20', 'anonymous', 'index-abc.js', 10],
    ['JavaScriptCore', 'handleDrop@app://localhost/assets/TargetPage-x1.js:77:13', 'handleDrop', 'TargetPage-x1.js', 77],
    ['JavaScriptCore anonymous', '@app://localhost/assets/index.js:3:9', 'anonymous', 'index.js', 3],
    ['JavaScriptCore global code', 'global code@app://localhost/assets/index.js:1:1', 'global code', 'index.js', 1],
    ['a native frame', 'forEach@[native code]', 'unknown', 'unknown', 0],
    ['nothing', undefined, 'unknown', 'unknown', 0],
  ])('reads a %s frame', (_what, frame, fn, file, line) => {
    expect(parseFrame(frame)).toEqual({ service: 'tovrel-uploader', function: fn, file, line });
  });

  it.each([
    ['V8, with its error line first', 'Error\n    at emit (l.js:1:1)\n    at info (l.js:2:1)\n    at caller (c.js:9:3)'],
    ['JavaScriptCore, frames only', 'emit@l.js:1:1\ninfo@l.js:2:1\ncaller@c.js:9:3'],
  ])('picks the caller two frames down in %s', (_what, stack) => {
    expect(callerContext(stack, 2)).toMatchObject({ function: 'caller', file: 'c.js', line: 9 });
  });

  it('leaves the context out when there is no stack', () => {
    expect(callerContext(undefined, 2)).toBeUndefined();
  });
});

describe('emission', () => {
  it('a failing transport is reported on the console and the others go on', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const r = recorder();
    const throwing: Transport = {
      log: () => {
        throw new Error('sync');
      },
    };
    const rejecting: Transport = { log: () => Promise.reject(new Error('async')) };
    const log = new Logger(config(), [throwing, rejecting, r.transport]);
    expect(() => log.error('still logged')).not.toThrow();
    expect(r.entries).toHaveLength(1);
    await vi.waitFor(() => expect(errors).toHaveBeenCalledTimes(2));
    expect(errors.mock.calls.map((c) => c[0])).toEqual(['Transport failed:', 'Transport failed:']);
  });

  it('adds, removes and clears transports', () => {
    const a = recorder();
    const b = recorder();
    const log = new Logger(config(), [a.transport]);
    log.addTransport(b.transport);
    log.info('both');
    log.removeTransport(a.transport);
    log.info('b only');
    log.clearTransports();
    log.info('none');
    expect(a.entries.map((e) => e.message)).toEqual(['both']);
    expect(b.entries.map((e) => e.message)).toEqual(['both', 'b only']);
  });
});

describe('correlation ids', () => {
  it('entries carry the current id; run restores the previous one', async () => {
    const r = recorder();
    const log = new Logger(config(), [r.transport]);
    CorrelationManager.set('outer');
    await CorrelationManager.run('inner', async () => log.info('in'));
    log.info('out');
    CorrelationManager.runSync('sync', () => log.info('sync'));
    CorrelationManager.clear();
    log.info('none');
    expect(r.entries.map((e) => e.correlationId)).toEqual(['inner', 'outer', 'sync', undefined]);
  });

  it('restores the previous id when the action fails, and makes ids of time and base-36 text', async () => {
    await expect(CorrelationManager.run('x', () => Promise.reject(new Error('f')))).rejects.toThrow('f');
    expect(CorrelationManager.get()).toBeNull();
    const made = CorrelationManager.runWithNewSync(() => CorrelationManager.get());
    expect(made).toMatch(/^\d{13}-[0-9a-z]{1,9}$/);
    expect(CorrelationManager.getOrCreate()).toBe(CorrelationManager.getOrCreate());
  });

  it('are left out when switched off', () => {
    const r = recorder();
    CorrelationManager.set('id');
    new Logger(config({ correlationIdEnabled: false }), [r.transport]).info('m');
    expect(r.entries[0]).not.toHaveProperty('correlationId');
  });
});

describe('console transport', () => {
  const entry: LogEntry = {
    timestamp: '2024-05-10T15:04:05.006Z',
    level: LogLevel.WARN,
    message: 'Fila lenta',
    correlationId: 'c-1',
    metadata: { n: 1 },
    error: { name: 'Error', message: 'sem stack' },
    context: { service: 'tovrel-uploader', function: 'f', file: 'queue.ts', line: 12 },
  };

  it('pretty: local time, level, id, place and message, then metadata and the error', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    await new ConsoleTransport(true).log(entry);
    expect(warn.mock.calls[0][0]).toBe('12:04:05.006 %cWARN %c [c-1] queue.ts:12 Fila lenta');
    expect(warn.mock.calls[0][1]).toContain('#ffaa00');
    expect(warn.mock.calls[1]).toEqual(['metadata:', { n: 1 }]);
    expect(error.mock.calls[0]).toEqual(['error:', 'sem stack']);
  });

  it.each([
    [LogLevel.DEBUG, 'log'],
    [LogLevel.INFO, 'log'],
    [LogLevel.WARN, 'warn'],
    [LogLevel.ERROR, 'error'],
  ] as const)('JSON: level %d is written with console.%s as one JSON text', async (level, method) => {
    const spy = vi.spyOn(console, method).mockImplementation(() => {});
    await new ConsoleTransport(false).log({ ...entry, level, error: undefined });
    expect(JSON.parse(spy.mock.calls[0][0] as string)).toMatchObject({ level, message: 'Fila lenta', metadata: { n: 1 } });
  });
});

describe('database transport', () => {
  let refuse: boolean;
  let shell: ReturnType<typeof createFakeShell>;

  beforeEach(() => {
    vi.useFakeTimers();
    refuse = true;
    shell = createFakeShell({
      save_system_logs: () => {
        if (refuse) throw 'Database não inicializado. Faça login primeiro.';
        return null;
      },
    });
    setTransport(shell);
    vi.spyOn(console, 'error').mockImplementation(() => {});
  });

  const entry = (i: number): LogEntry => ({ timestamp: new Date().toISOString(), level: LogLevel.INFO, message: `m${i}` });
  const batches = () => shell.callsOf('save_system_logs').map((a) => (a.logs as LogEntry[]).map((e) => e.message));
  const sentOk = () => batches().slice(refusedCalls);
  let refusedCalls = 0;

  it('keeps entries logged before sign-in and sends them in order, 50 at a time', async () => {
    const t = new SQLiteTransport();
    for (let i = 0; i < 120; i++) await t.log(entry(i));
    // refused once when the buffer filled; no call per entry after that
    expect(batches()).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(batches()).toHaveLength(2);
    expect(t.pending).toBe(120);
    expect(console.error).toHaveBeenCalledWith('Failed to save logs to SQLite:', 'Database não inicializado. Faça login primeiro.');

    refuse = false;
    refusedCalls = 2;
    await vi.advanceTimersByTimeAsync(10_000);
    expect(sentOk().map((b) => b.length)).toEqual([50, 50]);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(sentOk().map((b) => b.length)).toEqual([50, 50, 20]);
    expect(sentOk().flat()).toEqual(Array.from({ length: 120 }, (_, i) => `m${i}`));
    await t.destroy();
  });

  it('flushes at once when a batch is full, else on the timer', async () => {
    refuse = false;
    refusedCalls = 0;
    const t = new SQLiteTransport({ batchSize: 3, flushIntervalMs: 1000 });
    for (let i = 0; i < 4; i++) await t.log(entry(i));
    expect(sentOk()).toEqual([['m0', 'm1', 'm2']]);
    await vi.advanceTimersByTimeAsync(999);
    expect(sentOk()).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(sentOk()).toEqual([['m0', 'm1', 'm2'], ['m3']]);
    await vi.advanceTimersByTimeAsync(5000);
    expect(sentOk()).toHaveLength(2); // nothing to send: no call
    await t.destroy();
  });

  it('keeps no timer while the window is hidden: sends what waits as it hides and when it shows', async () => {
    refuse = false;
    refusedCalls = 0;
    const setHidden = (hidden: boolean) => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (hidden ? 'hidden' : 'visible') });
      document.dispatchEvent(new Event('visibilitychange'));
    };
    const t = new SQLiteTransport({ batchSize: 50, flushIntervalMs: 10_000 });
    const timers = vi.getTimerCount();
    await t.log(entry(0));
    setHidden(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(sentOk()).toEqual([['m0']]);
    expect(vi.getTimerCount()).toBe(timers - 1);
    await t.log(entry(1));
    await vi.advanceTimersByTimeAsync(60_000);
    expect(sentOk()).toHaveLength(1);
    setHidden(false);
    await vi.advanceTimersByTimeAsync(0);
    expect(sentOk()).toEqual([['m0'], ['m1']]);
    await t.log(entry(2));
    await vi.advanceTimersByTimeAsync(10_000);
    expect(sentOk()).toHaveLength(3);
    await t.destroy();
    delete (document as { visibilityState?: unknown }).visibilityState;
  });

  it('fills what the back end requires of errors and contexts', async () => {
    refuse = false;
    refusedCalls = 0;
    const t = new SQLiteTransport({ batchSize: 1 });
    await t.log({
      ...entry(0),
      error: { name: '', message: '' },
      context: { service: 'tovrel-uploader', function: '', file: '', line: 0 },
    });
    await t.log(entry(1));
    const [first, second] = shell.callsOf('save_system_logs').map((a) => (a.logs as LogEntry[])[0]);
    expect(first.error).toEqual({ name: 'Error', message: 'Unknown error' });
    expect(first.context).toEqual({ service: 'tovrel-uploader', function: 'unknown', file: 'unknown', line: 0 });
    expect(second).not.toHaveProperty('context');
    expect(second).not.toHaveProperty('error');
    await t.destroy();
  });

  it('keeps at most its limit while refused, dropping the oldest, and says so once it can send', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const t = new SQLiteTransport({ batchSize: 50, maxBuffered: 60 });
    for (let i = 0; i < 100; i++) await t.log(entry(i));
    expect(t.pending).toBe(60);
    refuse = false;
    refusedCalls = 1;
    await t.destroy();
    await t.flush();
    expect(sentOk().flat()).toEqual(Array.from({ length: 60 }, (_, i) => `m${i + 40}`));
    expect(warn).toHaveBeenCalledTimes(1);
    expect(String(warn.mock.calls[0][0])).toContain('40');
  });

  it('destroy stops the timer and flushes once', async () => {
    refuse = false;
    refusedCalls = 0;
    const t = new SQLiteTransport();
    await t.log(entry(0));
    await t.destroy();
    expect(sentOk()).toEqual([['m0']]);
    await t.log(entry(1));
    await vi.advanceTimersByTimeAsync(60_000);
    expect(sentOk()).toHaveLength(1);
  });
});
