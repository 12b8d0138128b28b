import { beforeEach, describe, expect, it, vi } from 'vitest';
import i18n, { changeLocale, currentLocale, persistLocale } from '@/i18n';
import { syncLocaleWithBackend } from '@/i18n/backendBridge';
import { getDateFormatLocale, getDateLocaleTag, resolveDateLocaleKey } from '@/i18n/dateLocales';
import {
  detectSystemLocale,
  hasUserChosenLocale,
  hydrateLocaleFromDB,
  LOCALE_STORAGE_KEY,
  readLocaleSync,
} from '@/i18n/storage';
import { setTransport } from '@/lib/shell';
import { createFakeShell } from '../support/fakeShell';

beforeEach(async () => {
  await i18n.changeLanguage('pt');
});

describe('lookup', () => {
  it.each([
    ['en', 'Sem título', {}, 'Untitled'],
    ['fr', '{{count}} não lida(s)', { count: 3 }, '3 non lue(s)'],
    // keys are whole texts: "." and ":" do not split them
    ['en', 'ID do erro:', {}, 'Error ID:'],
    ['es', 'Carregando aplicativo...', {}, 'Cargando aplicación…'],
    // a count picks the plural form only of a plural key; a plain key stays as it is
    ['it', '{{count}} arquivos detectados', { count: 1 }, '1 file rilevati'],
    ['pt', '{{count}} vídeos', { count: 1 }, '1 vídeo'],
    ['pt', '{{count}} vídeos', { count: 0 }, '0 vídeos'],
    ['pt', '{{count}} vídeos', { count: 3 }, '3 vídeos'],
    ['en', '{{count}} vídeos', { count: 1 }, '1 video'],
    ['fr', '{{count}} vídeos', { count: 0 }, '0 vidéo'],
    // numbers are written in the text's language
    ['es', '{{count}} fotos', { count: 1_000_000 }, '1.000.000 fotos'],
    ['en', '{{count}} fotos', { count: 2000 }, '2,000 photos'],
    ['pt', '{{count}} fotos', { count: 2000 }, '2.000 fotos'],
    ['en', '{{loaded}} de {{total}} fotos', { loaded: 1, total: 1, count: 1 }, '1 of 1 photo'],
    // a key no dictionary has shows in Portuguese, placeholders filled
    ['it', 'Chave sem tradução: {{reason}}', { reason: 'sem acesso' }, 'Chave sem tradução: sem acesso'],
    // values are inserted as they are, never escaped
    ['en', 'Nova versão disponível: {{version}}', { version: '<b>3 & 4</b>' }, 'New version available: <b>3 & 4</b>'],
    ['pt', 'Sem título', {}, 'Sem título'],
  ])('in %s, %j gives the expected text', async (lang, key, values, expected) => {
    await i18n.changeLanguage(lang);
    expect(i18n.t(key, values)).toBe(expected);
  });

  it('serves a regional language by its language and falls back to Portuguese for others', async () => {
    await i18n.changeLanguage('en-US');
    expect(i18n.t('Sem título')).toBe('Untitled');
    expect(currentLocale()).toBe('en');
    await i18n.changeLanguage('de');
    expect(i18n.t('Sem título')).toBe('Sem título');
    expect(currentLocale()).toBe('pt');
  });

  it('treats an empty translation as missing', async () => {
    i18n.addResource('it', 'translation', 'Texto de teste vazio', '');
    await i18n.changeLanguage('it');
    expect(i18n.t('Texto de teste vazio')).toBe('Texto de teste vazio');
  });
});

describe('start language', () => {
  it.each([
    ['a stored choice', 'en', 'fr-CA', 'en'],
    ['the webview language when nothing is stored', null, 'fr-CA', 'fr'],
    ['the webview language over an unknown stored code', 'de', 'es-ES', 'es'],
    ['Portuguese for an unsupported webview language', null, 'de-DE', 'pt'],
    ['Portuguese without any language', null, '', 'pt'],
  ])('is %s', (_what, stored, webview, expected) => {
    if (stored) localStorage.setItem(LOCALE_STORAGE_KEY, stored);
    expect(readLocaleSync(webview)).toBe(expected);
    expect(hasUserChosenLocale()).toBe(stored === 'en');
  });

  it('counts unreadable local storage as empty', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('SecurityError');
    });
    expect(readLocaleSync('it')).toBe('it');
    expect(hasUserChosenLocale()).toBe(false);
  });
});

describe('languages from the back end', () => {
  it.each([
    ['fr', 'fr'],
    ['de', null],
    [42, null],
  ])('the system language %j gives %j', async (answer, expected) => {
    setTransport(createFakeShell({ get_system_locale: () => answer }));
    await expect(detectSystemLocale()).resolves.toBe(expected);
  });

  it('a failing system-language call gives none', async () => {
    setTransport(createFakeShell());
    await expect(detectSystemLocale()).resolves.toBeNull();
  });

  it('the stored user language wins over the local copy and replaces it', async () => {
    localStorage.setItem(LOCALE_STORAGE_KEY, 'fr');
    const shell = createFakeShell({ get_preference: () => 'es' });
    setTransport(shell);
    await expect(hydrateLocaleFromDB()).resolves.toBe('es');
    expect(shell.callsOf('get_preference')).toEqual([{ key: 'app_locale' }]);
    expect(localStorage.getItem(LOCALE_STORAGE_KEY)).toBe('es');
  });

  it.each([
    ['an unset preference', () => null],
    ['an unknown code', () => 'xx'],
    [
      'no database yet',
      () => {
        throw 'Database não inicializado. Faça login primeiro.';
      },
    ],
  ])('%s changes nothing', async (_what, handler) => {
    localStorage.setItem(LOCALE_STORAGE_KEY, 'fr');
    setTransport(createFakeShell({ get_preference: handler }));
    await expect(hydrateLocaleFromDB()).resolves.toBeNull();
    expect(localStorage.getItem(LOCALE_STORAGE_KEY)).toBe('fr');
  });
});

describe('a language the user chooses', () => {
  it('is kept locally and with the user, then shown', async () => {
    const shell = createFakeShell({ set_preference: () => null });
    setTransport(shell);
    await persistLocale('it');
    expect(localStorage.getItem(LOCALE_STORAGE_KEY)).toBe('it');
    expect(shell.callsOf('set_preference')).toEqual([{ key: 'app_locale', value: 'it' }]);
    expect(i18n.t('Sem título')).toBe('Senza titolo');
  });

  it('is still shown and kept locally before sign-in, when the preference cannot be written', async () => {
    setTransport(createFakeShell({ set_preference: () => Promise.reject('Database não inicializado') }));
    await persistLocale('en');
    expect(localStorage.getItem(LOCALE_STORAGE_KEY)).toBe('en');
    expect(currentLocale()).toBe('en');
  });

  it('reaches the back end, whose failure is ignored', async () => {
    const shell = createFakeShell({ set_app_locale: () => null });
    setTransport(shell);
    await syncLocaleWithBackend('fr');
    expect(shell.callsOf('set_app_locale')).toEqual([{ locale: 'fr' }]);
    setTransport(createFakeShell());
    await expect(syncLocaleWithBackend('fr')).resolves.toBeUndefined();
  });

  it('changeLocale does nothing when the language is already current', async () => {
    const spy = vi.spyOn(i18n, 'changeLanguage');
    await changeLocale('pt');
    expect(spy).not.toHaveBeenCalled();
  });
});

describe('date locales', () => {
  it.each([
    ['pt', 'pt', 'pt-BR'],
    ['en-GB', 'en', 'en-US'],
    ['FR', 'fr', 'fr'],
    ['es', 'es', 'es'],
    ['it', 'it', 'it'],
    ['de', 'pt', 'pt-BR'],
    [undefined, 'pt', 'pt-BR'],
  ])('%s uses %s, tag %s', (language, key, tag) => {
    expect(resolveDateLocaleKey(language)).toBe(key);
    expect(getDateLocaleTag(language)).toBe(tag);
    expect(getDateFormatLocale(language).code).toBe(tag);
  });
});
