import { describe, expect, it, vi } from 'vitest';
import {
  buildSettings,
  createEventFilter,
  DEDUP_TTL_MS,
  eventFingerprint,
  initSentry,
  isDropNoise,
  osTag,
  scrubBreadcrumb,
  scrubUrl,
  scrubUrlsInText,
} from '@/sentryClient';

const SIGNATURE = 'a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d6e7f8a9b0c1d2e3f4';

describe('scrubUrl', () => {
  it.each([
    ['https://api.x/albums?page=2&per_page=50&token=abc', 'https://api.x/albums?page=2&per_page=50&token=<redacted>'],
    [`https://s3.x/o.jpg?X-Amz-Signature=${SIGNATURE}&X-Amz-Expires=300`, 'https://s3.x/o.jpg?X-Amz-Signature=<redacted>&X-Amz-Expires=300'],
    [`https://s3.x/o.jpg?upload=${SIGNATURE}`, 'https://s3.x/o.jpg?upload=<redacted>'],
    ['https://x/?page=1& Token =v', 'https://x/?page=1& Token =<redacted>'],
    ['https://x/a?flag&empty=&key=<redacted>', 'https://x/a?flag&empty=&key=<redacted>'],
    ['https://x/a?name=' + 'a'.repeat(45), 'https://x/a?name=' + 'a'.repeat(45)],
    ['https://x/a?q=a=b&password=p=q', 'https://x/a?q=a=b&password=<redacted>'],
    ['https://x/no-query', 'https://x/no-query'],
  ])('%s', (url, expected) => {
    expect(scrubUrl(url)).toBe(expected);
    expect(scrubUrl(scrubUrl(url))).toBe(expected);
  });

  it('scrubs every address of a text, each ending at a quote, bracket or white space', () => {
    const text = `GET "https://api.x/u?token=t1" falhou (https://api.x/v?sig=s2) [https://api.x/w?page=1]`;
    expect(scrubUrlsInText(text)).toBe(
      `GET "https://api.x/u?token=<redacted>" falhou (https://api.x/v?sig=<redacted>) [https://api.x/w?page=1]`,
    );
  });

  it('scrubs the addresses and message of a breadcrumb', () => {
    expect(
      scrubBreadcrumb({ category: 'fetch', message: 'to http://h/?auth=1', data: { url: 'http://h/?token=2', status_code: 500 } }),
    ).toEqual({ category: 'fetch', message: 'to http://h/?auth=<redacted>', data: { url: 'http://h/?token=<redacted>', status_code: 500 } });
  });
});

describe('isDropNoise', () => {
  it.each([
    ['Erro: FAÇA LOGIN PRIMEIRO', true],
    ['TypeError: Failed to fetch', true],
    ['Request failed: HTTP 404', true],
    ['HTTP/1.1 404 Not Found', true],
    ['status: 404', true],
    ['Status 404', true],
    ['HTTP 4040 bytes', false],
    ['album 404 não existe', false],
    ['HTTP 500', false],
    ['Cannot read properties of undefined', false],
  ])('%s → %s', (text, noise) => {
    expect(isDropNoise(text)).toBe(noise);
  });
});

describe('event filter', () => {
  const event = (value: string, frames = [{ filename: 'app.js', function: 'send', lineno: 10 }]) => ({
    exception: { values: [{ type: 'Error', value, stacktrace: { frames } }] },
  });

  it('sends one of two identical errors 10 min apart, and again 16 min after the first', () => {
    let now = 0;
    const filter = createEventFilter(() => now);
    expect(filter(event('boom'))).not.toBeNull();
    now = 10 * 60_000;
    expect(filter(event('boom'))).toBeNull();
    now = 16 * 60_000;
    expect(filter(event('boom'))).not.toBeNull();
    expect(DEDUP_TTL_MS).toBe(900_000);
  });

  it('drops noise, whether it is the message, the exception or only the thrown error', () => {
    const filter = createEventFilter(() => 0);
    expect(filter({ message: 'Banco não inicializado' })).toBeNull();
    expect(filter(event('network error while sending'))).toBeNull();
    expect(filter({}, { originalException: new Error('AbortError: x') })).toBeNull();
  });

  it('one fingerprint for messages that differ only in UUIDs, long numbers and query texts', () => {
    const a = eventFingerprint(event('upload 0f8fad5b-d9cb-469f-a165-70867728950e falhou em 1715340000123 ?page=2'));
    const b = eventFingerprint(event('upload 7C9E6679-7425-40DE-944B-E07FC1F90AE7 falhou em 1715349999999 ?page=9'));
    expect(a).toBe(b);
    expect(a).toBe('Error|upload UUID falhou em NUM ?Q|app.js:send:10');
    expect(eventFingerprint(event('boom', [{ filename: 'b.js', function: 'f', lineno: 1 }]))).not.toBe(eventFingerprint(event('boom')));
  });
});

describe('settings', () => {
  it.each([
    ['Mozilla/5.0 (Windows NT 10.0; Win64)', 'windows'],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_5)', 'macos'],
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15', 'linux'],
    ['Something else', 'unknown'],
  ])('os tag of %s is %s', (ua, os) => {
    expect(osTag(ua)).toBe(os);
  });

  it('defaults by build kind, and a build may set each', () => {
    expect(buildSettings({ DEV: true })).toMatchObject({ dsn: '', environment: 'development', sampleRate: 0.1, tracesSampleRate: 0.01 });
    expect(buildSettings({ DEV: false })).toMatchObject({ environment: 'production', sampleRate: 1 });
    expect(buildSettings({ DEV: false }).release).toMatch(/^app@\d+\.\d+\.\d+\+local$/);
    expect(buildSettings({ VITE_SENTRY_DSN: 'https://k@o.example/1', VITE_SENTRY_SAMPLE_RATE: '0.5' })).toMatchObject({
      dsn: 'https://k@o.example/1',
      sampleRate: 0.5,
    });
  });

  it('stays off without an endpoint and says so', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    await expect(initSentry(buildSettings({ DEV: false }))).resolves.toBe(false);
    expect(warn).toHaveBeenCalledWith('Sentry DSN não configurado — monitoramento desabilitado');
  });
});
