import { afterEach, beforeEach, describe, expect, it, type MockInstance, vi } from 'vitest';
import {
  ErrorHandler,
  fingerprint,
  MonitorError,
  NetworkError,
  QueueError,
  SENTRY_DEDUP_MAX_ENTRIES,
  SENTRY_DEDUP_TTL_MS,
  StorageError,
  SystemError,
  TovrelError,
  UploadError,
  ValidationError,
} from '@/errors';
import { logger } from '@/lib/logging';
import { observabilityService } from '@/services/observabilityService';

let handler: ErrorHandler;
let capture: MockInstance<typeof observabilityService.captureException>;

beforeEach(() => {
  handler = new ErrorHandler();
  capture = vi.spyOn(observabilityService, 'captureException');
  vi.spyOn(logger, 'warn').mockImplementation(() => {});
  vi.spyOn(logger, 'debug').mockImplementation(() => {});
  vi.spyOn(logger, 'info').mockImplementation(() => {});
  vi.spyOn(logger, 'error').mockImplementation(() => {});
});

afterEach(() => {
  vi.useRealTimers();
});

const quiet = { showUserNotification: false, logToConsole: false };
type Capture = [unknown, { level: string; contexts: Record<string, Record<string, unknown>>; extra: Record<string, unknown>; tags: Record<string, string> }];
const lastReport = () => capture.mock.calls.at(-1) as Capture;

describe('turning failures into catalogued errors', () => {
  it('a text becomes a non-recoverable system error that is reported', () => {
    const e = handler.handle('falhou', quiet);
    expect(e).toBeInstanceOf(SystemError);
    expect(e).toMatchObject({ code: 'ERR_9001', userMessage: 'Erro do sistema', recoverable: false, message: 'falhou' });
    expect(capture).toHaveBeenCalledTimes(1);
    expect(lastReport()[0]).toBe(e);
    expect(lastReport()[1].level).toBe('error');
  });

  it('merges the options context into the error context', () => {
    const e = new UploadError('ERR_2004', 'PUT 500', { fileName: 'a.jpg' });
    handler.handle(e, { ...quiet, context: { targetId: '12' } });
    expect(e.context).toEqual({ fileName: 'a.jpg', targetId: '12' });
  });

  it('never throws, even when the report client does', () => {
    capture.mockImplementation(() => {
      throw new Error('client down');
    });
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(() => handler.handle(new Error('x'), quiet)).not.toThrow();
    expect(errors).toHaveBeenCalled();
  });

  it('logs "[code] message" with the error and its facts when console logging is on', () => {
    const e = new QueueError('ERR_4004', 'claim failed', { n: 1 });
    handler.handle(e, { showUserNotification: false, sendToSentry: false, logToConsole: true });
    expect(logger.error).toHaveBeenCalledWith('[ERR_4004] claim failed', e, {
      code: 'ERR_4004',
      category: 'queue',
      userMessage: 'Erro ao processar fila',
      context: { n: 1 },
      recoverable: true,
      retryable: true,
      cause: undefined,
    });
  });
});

describe('which errors are reported', () => {
  const critical = new TovrelError({ code: 'ERR_9002', message: 'm', recoverable: true });
  it.each([
    ['a recoverable error', new NetworkError('offline'), true, false],
    ['a non-recoverable error', new TovrelError({ code: 'ERR_2004', message: 'm', recoverable: false }), true, true],
    ['a critical error even when recoverable', critical, true, true],
    ['anything when reports are off', new SystemError('m'), false, false],
    ['no validation error', new ValidationError('ERR_1001', 'm'), true, false],
    ['no aborted upload', new TovrelError({ code: 'ERR_2003', message: 'm', recoverable: false }), true, false],
    ['no cancelled queue', new TovrelError({ code: 'ERR_4007', message: 'm', recoverable: false }), true, false],
    ['no wrong password', new TovrelError({ code: 'ERR_6001', message: 'm', recoverable: false }), true, false],
  ])('%s', (_what, error, sendToSentry, reported) => {
    handler.handle(error, { ...quiet, sendToSentry });
    expect(capture).toHaveBeenCalledTimes(reported ? 1 : 0);
  });
});

describe('de-duplication', () => {
  it.each([
    ['upload ids', 'Falha no upload 0b6f3c2e-9d4a-4f1e-8c7b-1a2b3c4d5e6f', 'Falha no upload 9B6F3C2E-AAAA-4F1E-8C7B-FFFFFFFFFFFF', true],
    ['12-digit numbers', 'Pasta 123456789012 falhou', 'Pasta 987654321098 falhou', true],
    ['9-digit numbers', 'Pasta 123456789 falhou', 'Pasta 987654321 falhou', false],
    ['digits inside a word', 'lote x1234567890', 'lote x0987654321', false],
  ])('messages that differ only in %s share a fingerprint: %s', (_what, a, b, shared) => {
    const fa = fingerprint(new SystemError(a));
    const fb = fingerprint(new SystemError(b));
    expect(fa === fb).toBe(shared);
  });

  it('reports a fingerprint once per 15 minutes', () => {
    vi.useFakeTimers({ now: 1_700_000_000_000, toFake: ['Date'] });
    handler.handle(new SystemError('Falha 0b6f3c2e-9d4a-4f1e-8c7b-1a2b3c4d5e6f'), quiet);
    handler.handle(new SystemError('Falha 11111111-2222-4333-8444-555555555555'), quiet);
    expect(capture).toHaveBeenCalledTimes(1);
    expect(logger.debug).toHaveBeenCalledWith('Erro já enviado ao Sentry nesta janela, ignorando duplicata', {
      code: 'ERR_9001',
      fingerprint: 'ERR_9001:Falha UUID',
    });
    vi.setSystemTime(1_700_000_000_000 + SENTRY_DEDUP_TTL_MS - 1);
    handler.handle(new SystemError('Falha 11111111-2222-4333-8444-555555555555'), quiet);
    expect(capture).toHaveBeenCalledTimes(1);
    vi.setSystemTime(1_700_000_000_000 + SENTRY_DEDUP_TTL_MS);
    handler.handle(new SystemError('Falha 11111111-2222-4333-8444-555555555555'), quiet);
    expect(capture).toHaveBeenCalledTimes(2);
    handler.clearTracking();
    handler.handle(new SystemError('Falha 11111111-2222-4333-8444-555555555555'), quiet);
    expect(capture).toHaveBeenCalledTimes(3);
  });

  it(`remembers at most ${SENTRY_DEDUP_MAX_ENTRIES} fingerprints, forgetting the oldest`, () => {
    vi.useFakeTimers({ now: 1_700_000_000_000, toFake: ['Date'] });
    for (let i = 0; i <= SENTRY_DEDUP_MAX_ENTRIES; i++) {
      vi.setSystemTime(1_700_000_000_000 + i);
      handler.handle(new SystemError(`erro ${i}`), quiet);
    }
    expect(capture).toHaveBeenCalledTimes(SENTRY_DEDUP_MAX_ENTRIES + 1);
    handler.handle(new SystemError('erro 1'), quiet); // still remembered
    expect(capture).toHaveBeenCalledTimes(SENTRY_DEDUP_MAX_ENTRIES + 1);
    handler.handle(new SystemError('erro 0'), quiet); // the oldest was forgotten
    expect(capture).toHaveBeenCalledTimes(SENTRY_DEDUP_MAX_ENTRIES + 2);
  });
});

describe('the report', () => {
  it('copies only safe fields of a cause: the bearer token never reaches it', () => {
    const httpError = Object.assign(new Error('Request failed with status code 500'), {
      name: 'AxiosError',
      code: 'ERR_BAD_RESPONSE',
      status: 500,
      statusCode: { nested: true },
      config: { headers: { Authorization: 'Bearer secret-token-123' } },
      request: { _header: 'Authorization: Bearer secret-token-123' },
      response: { status: 500, headers: { 'set-cookie': 'x' } },
    });
    handler.handle(new TovrelError({ code: 'ERR_2005', message: 'presign', cause: httpError, recoverable: false }), quiet);
    const [, options] = lastReport();
    expect(options.contexts.cause).toEqual({
      name: 'AxiosError',
      message: 'Request failed with status code 500',
      stack: httpError.stack,
      code: 'ERR_BAD_RESPONSE',
      status: 500,
    });
    expect(JSON.stringify(options)).not.toContain('secret-token-123');
  });

  it('carries the error, context, category fields, environment, extra data and tags', () => {
    vi.useFakeTimers({ now: Date.UTC(2024, 4, 10, 12), toFake: ['Date'] });
    const big = 10n;
    const error = new UploadError('ERR_2006', 'register failed', {
      fileName: 'a.jpg',
      uploadId: 'u-1',
      folderId: null,
      detail: { attempt: 2 },
      weird: { big },
    });
    const nonRecoverable = Object.assign(error, { recoverable: false });
    handler.handle(nonRecoverable, quiet);
    const [, o] = lastReport();
    expect(o.level).toBe('error');
    expect(o.contexts.error).toMatchObject({
      code: 'ERR_2006',
      category: 'upload',
      message: 'register failed',
      userMessage: 'Erro no upload',
      recoverable: false,
      retryable: true,
      severity: 'medium',
      recoveryHint: 'O upload será retentado automaticamente',
      timestamp: Date.UTC(2024, 4, 10, 12),
      timestampISO: '2024-05-10T12:00:00.000Z',
    });
    expect(o.contexts.context).toEqual({
      fileName: 'a.jpg',
      uploadId: 'u-1',
      folderId: null,
      detail: { attempt: 2 },
      weird: { type: 'Object', stringified: '[object Object]' },
    });
    expect(o.contexts.auto).toEqual({ fileName: 'a.jpg', uploadId: 'u-1' });
    expect(o.contexts.environment).toMatchObject({ hasLocalStorage: true, url: window.location.href });
    expect(o.extra).toMatchObject({ code: 'ERR_2006', category: 'upload', recoverable: false, retryable: true });
    expect((o.extra.errorJSON as { code: string }).code).toBe('ERR_2006');
    expect(o.tags).toEqual({
      error_code: 'ERR_2006',
      error_category: 'upload',
      error_severity: 'medium',
      recoverable: 'false',
      retryable: 'true',
    });
    expect(o.contexts).not.toHaveProperty('cause');
  });

  it.each([
    ['monitor', new MonitorError('ERR_5003', 'm', { folderPath: '/f', other: 1 }), { folderPath: '/f' }],
    ['storage, which has no such keys', new StorageError('ERR_7003', 'm', { key: 'x' }), undefined],
  ])('picks the %s keys for the auto context', (_what, error, auto) => {
    handler.handle(Object.assign(error, { recoverable: false }), quiet);
    expect(lastReport()[1].contexts.auto).toEqual(auto);
  });
});

describe('notification', () => {
  it.each([
    ['a non-recoverable error as an error with its hint', new SystemError('x'), {}, 'Erro desconhecido\nTente novamente ou contate o suporte', 'error'],
    ['a recoverable error as a warning', new NetworkError('x'), {}, 'Conexão perdida\nVerifique sua conexão com a internet', 'warning'],
    ['the custom text instead', new NetworkError('x'), { customUserMessage: 'Sem rede' }, 'Sem rede', 'warning'],
  ])('shows %s', (_what, error, options, text, type) => {
    const notify = vi.fn();
    handler.setNotificationCallback(notify);
    handler.handle(error, { ...options, sendToSentry: false, logToConsole: false });
    expect(notify).toHaveBeenCalledWith(text, type);
  });

  it('without a display function only logs, and can be switched off', () => {
    handler.handle(new SystemError('x'), { sendToSentry: false, logToConsole: false });
    expect(logger.warn).toHaveBeenCalledWith('No notification callback set');
    const notify = vi.fn();
    handler.setNotificationCallback(notify);
    handler.handle(new SystemError('x'), quiet);
    expect(notify).not.toHaveBeenCalled();
  });
});

describe('batches', () => {
  it('handle each value, notifying once per code, and say how many there were', () => {
    const notify = vi.fn();
    handler.setNotificationCallback(notify);
    handler.handleBatch(['a', new Error('b'), new NetworkError('c'), 'd'], { sendToSentry: false, logToConsole: false });
    expect(notify.mock.calls.map((c) => c[1])).toEqual(['error', 'warning']);
    expect(vi.mocked(logger.info).mock.calls).toEqual([['Handled 3 errors of type ERR_9001'], ['Handled 1 errors of type ERR_8001']]);
  });
});
