import axios from 'axios';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { API_URL } from '@/config/app';
import i18n from '@/i18n';
import { type LogEntry, logger } from '@/lib/logging';
import { windowNavigation } from '@/lib/navigation';
import { setTransport } from '@/lib/shell';
import { createFakeShell, type FakeShell } from '../support/fakeShell';
import { apiClient, AUTH_LOGOUT_EVENT, getToken, updateTokenCache } from '@/services/api';
import { authService } from '@/services/authService';
import { scriptService } from '../support/http';
import { resetApiState } from '../support/freshPage';

let shell: FakeShell;
let logouts: number;
const onLogout = () => void logouts++;

beforeEach(() => {
  resetApiState();
  shell = createFakeShell({ get_token: () => 'tok-1', delete_token: () => null, store_token: () => null });
  setTransport(shell);
  logouts = 0;
  window.addEventListener(AUTH_LOGOUT_EVENT, onLogout);
  vi.spyOn(windowNavigation, 'load').mockImplementation(() => {});
  vi.spyOn(windowNavigation, 'path').mockReturnValue('/albums');
});

afterEach(() => {
  window.removeEventListener(AUTH_LOGOUT_EVENT, onLogout);
  vi.useRealTimers();
});

const failure = (p: Promise<unknown>) => p.then(() => undefined, (e: unknown) => e);

describe('requests', () => {
  it('go to the path without leading slashes, with the token read once for concurrent calls', async () => {
    const { sent } = scriptService({ 'GET user': { status: 200, data: { data: { id: 1 } } }, 'GET albuns': { status: 200, data: [] } });
    await Promise.all([apiClient.get('/user'), apiClient.get('//albuns')]);
    expect(sent.map((r) => [r.url, r.authorization])).toEqual([
      ['user', 'Bearer tok-1'],
      ['albuns', 'Bearer tok-1'],
    ]);
    expect(shell.callsOf('get_token')).toHaveLength(1);
    expect(apiClient.defaults.baseURL).toBe(API_URL);
    expect(apiClient.defaults.timeout).toBe(60_000);
  });

  it('go without the header when the back end holds no token, and ask again next time', async () => {
    shell.handle('get_token', () => {
      throw 'Token não encontrado';
    });
    const { sent } = scriptService({ 'GET user': { status: 200, data: {} } });
    await apiClient.get('user');
    await apiClient.get('user');
    expect(sent.map((r) => r.authorization)).toEqual([undefined, undefined]);
    expect(shell.callsOf('get_token')).toHaveLength(2);
  });

  it('never log the sign-in body', async () => {
    const entries: LogEntry[] = [];
    const recorder = { log: async (e: LogEntry) => void entries.push(e) };
    logger.addTransport(recorder);
    try {
      scriptService({ 'POST login': { status: 401, data: { message: 'Credenciais inválidas' } } });
      await failure(authService.login({ email: 'a@b.co', password: 'segredo-123' }));
    } finally {
      logger.removeTransport(recorder);
    }
    expect(entries.length).toBeGreaterThan(0);
    expect(JSON.stringify(entries)).not.toContain('segredo-123');
  });
});

describe('failure messages', () => {
  const server = `Servidor: ${API_URL}`;
  it.each([
    ['a time-out', { network: 'timeout of 60000ms exceeded', code: 'ECONNABORTED' }, 'Tempo de conexão esgotado. Verifique sua internet e tente novamente.'],
    ['no network', { network: 'Network Error', code: 'ERR_NETWORK' }, `Não foi possível conectar ao servidor. Verifique sua internet.\n\n${server}`],
    ['a certificate failure', { network: 'self signed certificate' }, 'Erro de certificado de segurança. Verifique a data/hora do sistema.'],
    ['another connection failure', { network: 'socket hang up' }, `Erro de conexão com o servidor.\n\n${server}\nErro: socket hang up`],
    ['a reply with a message', { status: 422, data: { message: 'Título obrigatório', errors: { title: ['x'] } } }, 'Título obrigatório'],
    ['an HTML reply', { status: 502, data: '<html><body>Bad gateway</body></html>' }, 'Erro ao comunicar com o servidor'],
    ['429 with Retry-After', { status: 429, data: { message: 'x' }, headers: { 'retry-after': '30' } }, 'Muitas requisições. Tente novamente em 30 segundos.'],
    ['429 without it', { status: 429, data: {} }, 'Muitas requisições. Tente novamente em 60 segundos.'],
    ['404', { status: 404, data: { message: 'Álbum não encontrado' } }, 'Recurso não encontrado.'],
    ['500', { status: 500, data: { message: 'stack trace' } }, 'Erro no servidor. Tente novamente mais tarde.'],
  ] as const)('%s', async (_what, reply, message) => {
    scriptService({ 'GET albuns': reply as never });
    const error = (await failure(apiClient.get('albuns'))) as Record<string, unknown>;
    expect(error).toMatchObject({ message });
    expect(error).not.toBeInstanceOf(Error);
  });

  it.each([
    ['en', { status: 500, data: { message: 'stack trace' } }, 'Server error. Try again later.'],
    ['fr', { status: 429, data: {}, headers: { 'retry-after': '1200' } }, 'Trop de requêtes. Réessayez dans 1200 secondes.'],
    ['es', { status: 404, data: {} }, 'Recurso no encontrado.'],
    ['it', { network: 'socket hang up' }, `Errore di connessione al server.\n\nServer: ${API_URL}\nErrore: socket hang up`],
    // the service's own text stays as it wrote it
    ['en', { status: 422, data: { message: 'Título obrigatório' } }, 'Título obrigatório'],
  ] as const)('in %s the message of %j is %j', async (lang, reply, message) => {
    await i18n.changeLanguage(lang);
    try {
      scriptService({ 'GET albuns': reply as never });
      expect(await failure(apiClient.get('albuns'))).toMatchObject({ message });
    } finally {
      await i18n.changeLanguage('pt');
    }
  });

  it.each([
    [199, false],
    [200, true],
    [204, true],
    [299, true],
    [300, false],
    [304, false],
  ])('a %i reply succeeds: %s', async (status, ok) => {
    scriptService({ 'GET albuns': { status, data: { message: 'x' } } });
    const outcome = await apiClient.get('albuns').then(() => true, () => false);
    expect(outcome).toBe(ok);
  });

  it('keep the reply errors, status and code', async () => {
    scriptService({ 'GET albuns': { status: 422, data: { message: 'Inválido', errors: { page: ['obrigatório'] } } } });
    expect(await failure(apiClient.get('albuns'))).toEqual({
      message: 'Inválido',
      errors: { page: ['obrigatório'] },
      status: 422,
      code: 'ERR_BAD_REQUEST',
    });
  });
});

describe('the 401 rule', () => {
  it('removes the token, signs out once within 2 s and loads "/"', async () => {
    vi.useFakeTimers();
    scriptService({ 'GET albuns': { status: 401, data: { message: 'Unauthenticated.' } } });
    updateTokenCache('tok-1');
    await failure(apiClient.get('albuns'));
    await failure(apiClient.get('albuns'));
    expect(shell.callsOf('delete_token')).toHaveLength(2);
    expect(logouts).toBe(1);
    expect(windowNavigation.load).toHaveBeenCalledTimes(1);
    expect(windowNavigation.load).toHaveBeenCalledWith('/');
    vi.advanceTimersByTime(2000);
    await failure(apiClient.get('albuns'));
    expect(logouts).toBe(2);
  });

  it.each([
    ['the sign-in call', 'POST', 'login', '/albums', 0, 0],
    ['the sign-out call', 'POST', 'logout', '/albums', 0, 0],
    ['a call on the sign-in page', 'GET', 'user', '/login', 1, 0],
    ['a call at "/"', 'GET', 'user', '/', 1, 0],
  ])('on %s removes the token only', async (_what, method, path, here, events, loads) => {
    vi.mocked(windowNavigation.path).mockReturnValue(here);
    scriptService({ [`${method} ${path}`]: { status: 401, data: { message: 'Unauthenticated.' } } });
    await failure(method === 'POST' ? apiClient.post(path, {}) : apiClient.get(path));
    expect(shell.callsOf('delete_token')).toHaveLength(1);
    expect(logouts).toBe(events);
    expect(windowNavigation.load).toHaveBeenCalledTimes(loads);
  });

  it('is skipped for a cancelled request', async () => {
    scriptService({ 'GET albuns': 'hang' });
    const controller = new AbortController();
    const pending = failure(apiClient.get('albuns', { signal: controller.signal }));
    controller.abort();
    expect(axios.isCancel(await pending)).toBe(true);
    expect(shell.callsOf('delete_token')).toHaveLength(0);
  });

  it('leaves a removed token removed while an older read is still on its way', async () => {
    let answer: (v: string) => void = () => {};
    shell.handle('get_token', () => new Promise<string>((r) => (answer = r)));
    const read = getToken();
    scriptService({ 'POST logout': { status: 200 } });
    await authService.clearToken();
    answer('tok-old');
    expect(await read).toBe('tok-old');
    shell.handle('get_token', () => {
      throw 'Token não encontrado';
    });
    expect(await getToken()).toBeNull();
  });
});
