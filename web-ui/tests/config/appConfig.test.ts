import { describe, expect, it } from 'vitest';
import { BUILTIN_API_URL, buildConfig } from '@/config/app';

describe('the API base', () => {
  it.each([
    ['the entry page meta first', { meta: 'http://127.0.0.1:4100/api', apiUrl: 'https://build.example/api' }, 'http://127.0.0.1:4100/api/'],
    ['then the build setting', { meta: '', apiUrl: 'https://build.example/api///' }, 'https://build.example/api/'],
    ['then the built-in base', { meta: null }, BUILTIN_API_URL],
  ])('%s', (_what, settings, url) => {
    expect(buildConfig(settings).API_URL).toBe(url);
  });

  it('stops the interface on a setting that is no URL', () => {
    expect(() => buildConfig({ apiUrl: 'api.tovrel' })).toThrow(
      'Configuração inválida: API_URL deve ser uma URL válida. Recebido: api.tovrel',
    );
  });
});

describe('the environment', () => {
  it.each([
    ['http://localhost:4100/api', undefined, 'local'],
    ['https://homologacao.tovrel.com/api', undefined, 'homologacao'],
    ['http://127.0.0.1:4100/api', undefined, 'production'],
    ['https://api.tovrel.com/api', 'staging', 'staging'],
  ])('%s (set: %s) is %s', (apiUrl, environment, expected) => {
    const config = buildConfig({ apiUrl, environment });
    expect(config.APP_ENVIRONMENT).toBe(expected);
    expect(config.IS_PRODUCTION).toBe(expected === 'production');
    expect(config.APP_VERSION).toBe('2.6.2');
  });
});
