import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { windowNavigation } from '@/lib/navigation';
import { setTransport } from '@/lib/shell';
import { createFakeShell, type FakeShell } from '../support/fakeShell';
import { AUTH_LOGOUT_EVENT } from '@/services/api';
import { authService } from '@/services/authService';
import { loginErrorMessage, useAuthStore } from '@/store/authStore';
import { USER_CACHE_KEY } from '@/store/userCache';
import { scriptService } from '../support/http';
import { resetApiState } from '../support/freshPage';

const user = { id: 7, nome: 'Ana Lima', email: 'ana@example.com', foto: null, moeda: 'BRL', is_pro: true, tipo: 'fotografo', created_at: 'c', updated_at: 'u' };

let shell: FakeShell;
let stored: string | null;

beforeEach(() => {
  resetApiState();
  stored = null;
  shell = createFakeShell({
    get_token: () => {
      if (!stored) throw 'Token não encontrado';
      return stored;
    },
    store_token: (args) => void (stored = String(args.token)),
    delete_token: () => void (stored = null),
  });
  setTransport(shell);
  useAuthStore.setState({ user: null, isAuthenticated: false, isLoading: false, error: null });
  vi.spyOn(windowNavigation, 'load').mockImplementation(() => {});
  vi.spyOn(windowNavigation, 'replace').mockImplementation(() => {});
  vi.spyOn(windowNavigation, 'path').mockReturnValue('/albums');
});

afterEach(() => vi.useRealTimers());

const settle = (p: Promise<unknown>) => p.then(() => undefined, (e: unknown) => e);

describe('sign-in', () => {
  it.each([
    ['enveloped', { data: { token: 'tok-9', user } }],
    ['bare', { token: 'tok-9', user }],
  ])('reads the %s reply, hands the token to the back end and caches the safe user', async (_shape, reply) => {
    const { sent } = scriptService({ 'POST login': { status: 200, data: reply } });
    await useAuthStore.getState().login({ email: 'ana@example.com', password: 'x' });
    expect(shell.callsOf('store_token')).toEqual([{ token: 'tok-9' }]);
    expect(useAuthStore.getState()).toMatchObject({ isAuthenticated: true, isLoading: false, user: { id: 7, email: 'ana@example.com' } });
    const cached = JSON.parse(localStorage.getItem(USER_CACHE_KEY)!);
    expect(cached).toEqual({ id: 7, nome: 'Ana Lima', foto: null, moeda: 'BRL', is_pro: true, tipo: 'fotografo' });
    expect(sent[0].data).toEqual({ email: 'ana@example.com', password: 'x' });
  });

  it('fetches the user when the reply carries none', async () => {
    scriptService({ 'POST login': { status: 200, data: { token: 'tok-9' } }, 'GET user': { status: 200, data: { data: user } } });
    await useAuthStore.getState().login({ email: 'ana@example.com', password: 'x' });
    expect(useAuthStore.getState().user?.nome).toBe('Ana Lima');
  });

  it.each([
    ['success false without data or token', { status: 200, data: { success: false, data: null } }, 'Formato de resposta inesperado da API'],
    ['an HTML page', { status: 200, data: '<html>login</html>' }, 'Formato de resposta inesperado da API'],
    ['a wrong password', { status: 401, data: { message: 'Credenciais inválidas' } }, 'Credenciais inválidas. Verifique seu email e senha.'],
    ['no network', { network: 'Network Error', code: 'ERR_NETWORK' }, 'Não foi possível conectar ao servidor. Verifique sua internet.'],
    ['a refusal with a message', { status: 422, data: { message: 'Conta bloqueada' } }, 'Conta bloqueada'],
  ] as const)('fails on %s with the store error', async (_what, reply, message) => {
    const logouts = vi.fn();
    window.addEventListener(AUTH_LOGOUT_EVENT, logouts);
    scriptService({ 'POST login': reply as never });
    await settle(useAuthStore.getState().login({ email: 'ana@example.com', password: 'x' }));
    window.removeEventListener(AUTH_LOGOUT_EVENT, logouts);
    expect(useAuthStore.getState()).toMatchObject({ error: message, isAuthenticated: false, isLoading: false, user: null });
    // A wrong password is not an automatic sign-out.
    expect(logouts).not.toHaveBeenCalled();
    expect(windowNavigation.load).not.toHaveBeenCalled();
  });

  it('fails, signed out, when no user record with an id can be read', async () => {
    const { sent } = scriptService({
      'POST login': { status: 200, data: { data: { token: 'tok-9', user: { nome: 'Sem id' } } } },
      'GET user': { status: 200, data: { data: { nome: 'Sem id', email: 'x@y.z' } } },
      'POST logout': { status: 200 },
    });
    await settle(useAuthStore.getState().login({ email: 'ana@example.com', password: 'x' }));
    expect(useAuthStore.getState()).toMatchObject({ error: 'Formato de resposta inesperado da API', isAuthenticated: false, user: null });
    expect(sent.map((r) => r.url)).toEqual(['login', 'user', 'logout']);
    expect(stored).toBeNull();
  });

  it('keeps no token when the back end cannot store it', async () => {
    shell.handle('store_token', () => {
      throw 'Falha no cofre';
    });
    const { sent } = scriptService({ 'POST login': { status: 200, data: { token: 'tok-9', user } }, 'GET user': { status: 200, data: { data: user } } });
    await settle(useAuthStore.getState().login({ email: 'ana@example.com', password: 'x' }));
    expect(useAuthStore.getState().error).toBe('Falha ao salvar token: Falha no cofre');
    await authService.getUser().catch(() => {});
    expect(sent.at(-1)?.authorization).toBeUndefined();
  });

  it.each([
    [new Error('Formato de resposta inesperado da API'), 'Formato de resposta inesperado da API'],
    [{ message: 'x', status: 401 }, 'Credenciais inválidas. Verifique seu email e senha.'],
    [{ message: 'Não foi possível conectar ao servidor.\n\nServidor: x', code: 'ERR_NETWORK' }, 'Não foi possível conectar ao servidor. Verifique sua internet.'],
    [{ message: '', status: 503 }, 'Erro ao fazer login'],
    ['texto solto', 'Erro ao fazer login'],
  ])('words %j as %j', (error, message) => {
    expect(loginErrorMessage(error)).toBe(message);
  });
});

describe('the sign-in check', () => {
  it('signs in at once from the cache and fills the e-mail from the refresh', async () => {
    stored = 'tok-1';
    localStorage.setItem(USER_CACHE_KEY, JSON.stringify({ id: 7, nome: 'Ana Lima' }));
    let refresh: () => void = () => {};
    scriptService({ 'GET user': () => ({ status: 200, data: { data: user } }) });
    const gate = new Promise<void>((r) => (refresh = r));
    vi.spyOn(authService, 'getUser').mockImplementationOnce(async () => {
      await gate;
      return user as never;
    });
    await useAuthStore.getState().checkAuth();
    expect(useAuthStore.getState()).toMatchObject({ isAuthenticated: true, user: { id: 7, email: '' } });
    refresh();
    await vi.waitFor(() => expect(useAuthStore.getState().user?.email).toBe('ana@example.com'));
  });

  it.each([
    ['no token', null, null, false],
    ['a token and no cache while the service is down', 'tok-1', null, true],
    ['a token and a cache without a name', 'tok-1', JSON.stringify({ id: 7 }), true],
    ['a token and a cache that does not parse', 'tok-1', '{broken', true],
    ['a token, no cache and a user record without id', 'tok-1', null, true],
  ])('with %s ends signed out', async (_what, token, cache, signsOut) => {
    stored = token;
    if (cache) localStorage.setItem(USER_CACHE_KEY, cache);
    const { sent } = scriptService({
      'GET user': _what.includes('without id') ? { status: 200, data: { data: { nome: 'Ana' } } } : { network: 'Network Error', code: 'ERR_NETWORK' },
      'POST logout': { network: 'Network Error' },
    });
    await useAuthStore.getState().checkAuth();
    expect(useAuthStore.getState()).toMatchObject({ isAuthenticated: false, isLoading: false, user: null });
    expect(localStorage.getItem(USER_CACHE_KEY)).toBeNull();
    expect(sent.some((r) => r.url === 'logout')).toBe(signsOut);
    expect(stored).toBeNull();
  });
});

describe('automatic sign-out', () => {
  it('signs out on the event and ignores another within 1.5 s of it', async () => {
    vi.useFakeTimers();
    stored = 'tok-1';
    useAuthStore.setState({ user: user as never, isAuthenticated: true });
    const { sent } = scriptService({ 'POST logout': { status: 200 } });
    window.dispatchEvent(new Event(AUTH_LOGOUT_EVENT));
    await vi.waitFor(() => expect(useAuthStore.getState().isAuthenticated).toBe(false));
    expect(windowNavigation.replace).toHaveBeenCalledWith('/login');
    useAuthStore.setState({ user: user as never, isAuthenticated: true });
    window.dispatchEvent(new Event(AUTH_LOGOUT_EVENT));
    await Promise.resolve();
    expect(useAuthStore.getState().isAuthenticated).toBe(true);
    vi.advanceTimersByTime(1500);
    window.dispatchEvent(new Event(AUTH_LOGOUT_EVENT));
    await vi.waitFor(() => expect(useAuthStore.getState().isAuthenticated).toBe(false));
    expect(sent.filter((r) => r.url === 'logout')).toHaveLength(1);
  });

  it('is ignored while a sign-in runs', async () => {
    useAuthStore.setState({ isLoading: true, isAuthenticated: true, user: user as never });
    window.dispatchEvent(new Event(AUTH_LOGOUT_EVENT));
    await Promise.resolve();
    expect(useAuthStore.getState().isAuthenticated).toBe(true);
  });
});
