import { act, fireEvent, render, renderHook, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import App, { useDatabaseStart } from '@/app/App';
import { setTransport } from '@/lib/shell';
import { createFakeShell, type FakeShell } from '../support/fakeShell';
import { FALLBACK_VERSION_INFO } from '@/services/uploaderUserService';
import { useAuthStore } from '@/store/authStore';
import { resetMonitorStore } from '@/store/monitorStore';
import { useSystemAlertStore } from '@/store/systemAlertStore';
import { USER_CACHE_KEY } from '@/store/userCache';
import { useVersionStore } from '@/store/versionStore';
import { scriptService } from '../support/http';
import { monitorCommands, storedMonitoring } from '../support/monitoring';
import { resetApiState, resetAppLifetime } from '../support/freshPage';

const user = { id: 7, nome: 'Ana Lima', email: 'ana@example.com', created_at: '', updated_at: '' };
let shell: FakeShell;

function signedInShell(extra: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  localStorage.setItem(USER_CACHE_KEY, JSON.stringify({ id: 7, nome: 'Ana Lima' }));
  shell = createFakeShell({
    get_token: () => 'tok-1',
    set_app_locale: () => null,
    get_system_locale: () => 'pt',
    get_preference: () => null,
    init_user_database: () => 'ok',
    report_info_to_api: () => FALLBACK_VERSION_INFO,
    get_disk_full_state: () => false,
    // No stored monitorings: a restore that failed would retry into the next test.
    get_monitorings_states: () => [],
    ...extra,
  });
  setTransport(shell);
}

function signedOutShell() {
  shell = createFakeShell({
    get_token: () => {
      throw 'Token não encontrado';
    },
    set_app_locale: () => null,
    get_system_locale: () => 'pt',
    get_disk_full_state: () => false,
  });
  setTransport(shell);
}

function start(path: string) {
  window.history.replaceState(null, '', path);
  return render(<App />);
}

beforeEach(() => {
  resetAppLifetime();
  resetApiState();
  useAuthStore.setState({ user: null, isAuthenticated: false, isLoading: false, error: null });
  useVersionStore.getState().reset();
  useSystemAlertStore.getState().reset();
  scriptService({ 'GET user': { status: 200, data: { data: user } } });
});

afterEach(() => vi.useRealTimers());

describe('routes', () => {
  it.each([
    ['the entry page', '/index.html', '/albums', 'Álbuns'],
    ['"/"', '/', '/albums', 'Álbuns'],
    ['an album link', '/album/ab12', '/upload/album/ab12', 'Álbum não encontrado'],
    ['an event link', '/evento/ev9', '/upload/evento/ev9', 'Evento não encontrado'],
    ['"/queue"', '/queue', '/queues', 'Fila Global de Uploads'],
    ['"/monitor"', '/monitor', '/monitorings', 'Monitoramentos Ativos'],
    ['"/dashboard"', '/dashboard', '/albums', 'Álbuns'],
    ['an album log', '/logs/album/5', '/logs/album/5', 'Logs de Upload'],
  ])('signed in, %s ends on its page', async (_what, path, end, heading) => {
    signedInShell();
    start(path);
    // A real page loads lazily with its imports; give it more than the default second (a loaded
    // 2-core machine has taken over 5 s).
    expect(await screen.findByRole('heading', { name: heading }, { timeout: 20_000 })).toBeTruthy();
    expect(window.location.pathname).toBe(end);
    expect(window.history.state?.usr ?? null).toBeNull();
  });

  it.each(['/index.html', '/albums', '/upload/album/5', '/settings'])('signed out, %s shows the sign-in page', async (path) => {
    signedOutShell();
    start(path);
    expect(await screen.findByRole('button', { name: 'Entrar' })).toBeTruthy();
    expect(['/', '/login']).toContain(window.location.pathname);
  });

  it('a failed sign-in at "/" keeps the page and what was typed', async () => {
    signedOutShell();
    shell.handle('delete_token', () => null);
    scriptService({ 'POST login': { status: 401, data: { message: 'Credenciais inválidas' } } });
    start('/');
    await screen.findByRole('button', { name: 'Entrar' });
    fireEvent.change(screen.getByLabelText('Email'), { target: { value: 'ana@example.com' } });
    fireEvent.change(screen.getByLabelText('Senha'), { target: { value: 'errada' } });
    fireEvent.click(screen.getByRole('button', { name: 'Entrar' }));
    expect((await screen.findByRole('alert')).textContent).toBe('Credenciais inválidas. Verifique seu email e senha.');
    expect((screen.getByLabelText('Email') as HTMLInputElement).value).toBe('ana@example.com');
  });

  it('a "navigate-to-queue" event opens the queues, and the guard sends a signed-out user on', async () => {
    signedOutShell();
    start('/');
    await screen.findByRole('button', { name: 'Entrar' });
    await waitFor(() => expect(shell.listening()).toContain('navigate-to-queue'));
    act(() => shell.emit('navigate-to-queue'));
    await waitFor(() => expect(window.location.pathname).toBe('/'));
    expect(window.history.state?.usr).toMatchObject({ from: { pathname: '/queues' } });
  });
});

describe('database start', () => {
  it('opens the database of the restored user, whose e-mail is still empty', async () => {
    signedInShell();
    start('/albums');
    await screen.findByRole('heading', { name: 'Álbuns' });
    expect(shell.callsOf('init_user_database')[0]).toEqual({ userId: '7', userName: 'Ana Lima', userEmail: '' });
  });

  it('shows the recovery screen on failure, and a retry opens the page', async () => {
    let fail = true;
    signedInShell({
      init_user_database: () => {
        if (fail) throw 'disk I/O error';
        return 'ok';
      },
    });
    start('/albums');
    expect(await screen.findByRole('heading', { name: 'Não foi possível preparar o banco de dados' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Mostrar detalhes técnicos' }));
    expect(screen.getByText('disk I/O error')).toBeTruthy();
    fail = false;
    fireEvent.click(screen.getByRole('button', { name: 'Tentar novamente' }));
    expect(await screen.findByRole('heading', { name: 'Álbuns' })).toBeTruthy();
    expect(shell.callsOf('init_user_database')).toHaveLength(2);
  });

  it('is not restarted by a new record of the same user, and ignores a cancelled run', async () => {
    const answers: ((v: unknown) => void)[] = [];
    const failures: ((e: unknown) => void)[] = [];
    signedInShell({
      init_user_database: () =>
        new Promise((resolve, reject) => {
          answers.push(resolve);
          failures.push(reject);
        }),
    });
    useAuthStore.setState({ user: { ...user }, isAuthenticated: true });
    const { result } = renderHook(() => useDatabaseStart());
    await waitFor(() => expect(answers).toHaveLength(1));
    act(() => useAuthStore.setState({ user: { ...user, email: 'novo@example.com' } }));
    act(() => useAuthStore.setState({ user: { ...user, id: 8 } }));
    await waitFor(() => expect(answers).toHaveLength(2));
    expect(shell.callsOf('init_user_database').map((a) => a.userId)).toEqual(['7', '8']);
    await act(async () => failures[0]('late failure of the first run'));
    expect(result.current.status).toBe('initializing');
    await act(async () => answers[1]('ok'));
    expect(result.current).toMatchObject({ status: 'ready', error: null });
    act(() => useAuthStore.setState({ user: null, isAuthenticated: false }));
    expect(result.current.status).toBe('idle');
  });
});

describe('monitoring restore', () => {
  it('runs on each sign-in of another user in the same window', async () => {
    resetMonitorStore();
    // Each user's database holds one active monitoring of their own.
    let open = '';
    signedInShell({
      ...monitorCommands([]),
      init_user_database: (a) => void (open = String(a.userId)),
      get_monitorings_states: () => [storedMonitoring({ target_id: `album-of-${open}`, status: 'active' })],
    });
    const started = () => shell.callsOf('start_monitor').map((a) => a.targetId);
    start('/albums');
    await waitFor(() => expect(started()).toEqual(['album-of-7']), { timeout: 20_000 });
    act(() => useAuthStore.setState({ user: null, isAuthenticated: false }));
    act(() => useAuthStore.setState({ user: { ...user, id: 9 }, isAuthenticated: true }));
    await waitFor(() => expect(started()).toEqual(['album-of-7', 'album-of-9']));
    expect(shell.callsOf('get_monitorings_states')).toHaveLength(2);
  });
});

describe('start-up report and version gate', () => {
  it('is sent once per interface lifetime, also across sign-ins', async () => {
    signedInShell();
    start('/albums');
    await waitFor(() => expect(shell.callsOf('report_info_to_api')).toHaveLength(1));
    act(() => useAuthStore.setState({ user: null, isAuthenticated: false }));
    act(() => useAuthStore.setState({ user: { ...user, id: 9 }, isAuthenticated: true }));
    await waitFor(() => expect(shell.callsOf('init_user_database')).toHaveLength(2));
    await screen.findByRole('heading', { name: 'Álbuns' });
    expect(shell.callsOf('report_info_to_api')).toHaveLength(1);
  });

  it('a required update blocks the interface until "Sair"', async () => {
    signedInShell({
      report_info_to_api: () => ({
        ...FALLBACK_VERSION_INFO,
        min_version: '2.7.0',
        recommended_version: '2.8.0',
        force_update: true,
        update_available: true,
        release_notes: 'Envio mais rápido\nCorreções',
      }),
      exit_app: () => new Promise(() => {}),
    });
    start('/albums');
    const dialog = await screen.findByRole('alertdialog', { name: 'Atualização Obrigatória' });
    expect(dialog.textContent).toContain('Versão mínima: 2.7.0');
    expect(dialog.textContent).toContain('Versão recomendada: 2.8.0');
    expect(screen.getByText('Envio mais rápido').tagName).toBe('P');
    expect(screen.getByText('Correções').tagName).toBe('P');
    expect(screen.queryByRole('button', { name: 'Atualizar Agora' })).toBeNull();
    // The banner shows as well, behind it.
    expect(screen.getByText('Nova versão disponível: 2.8.0')).toBeTruthy();
    fireEvent.keyDown(dialog, { key: 'Escape' });
    expect(screen.getByRole('alertdialog')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Sair' }));
    await waitFor(() => expect(shell.callsOf('exit_app')).toHaveLength(1));
  });
});

describe('disk-full banner', () => {
  it('listens before it asks, and follows the events', async () => {
    signedOutShell();
    shell.handle('get_disk_full_state', () => true);
    start('/');
    expect((await screen.findByRole('alert')).textContent).toContain('Disco cheio');
    const names = shell.calls.map((c) => (c.cmd === 'plugin:event|listen' ? `listen ${c.args.event}` : c.cmd));
    expect(names.indexOf('listen system:disk_full')).toBeLessThan(names.indexOf('get_disk_full_state'));
    act(() => shell.emit('system:disk_full', { active: false }));
    await waitFor(() => expect(screen.queryByText('Disco cheio')).toBeNull());
  });

  it('keeps an event that came while the first state read was still out', async () => {
    signedOutShell();
    let answer: (v: boolean) => void = () => {};
    shell.handle('get_disk_full_state', () => new Promise<boolean>((r) => (answer = r)));
    start('/');
    await waitFor(() => expect(shell.callsOf('get_disk_full_state')).toHaveLength(1));
    act(() => shell.emit('system:disk_full', { active: true }));
    expect((await screen.findByRole('alert')).textContent).toContain('Disco cheio');
    await act(async () => answer(false));
    expect(screen.getByRole('alert').textContent).toContain('Disco cheio');
  });
});

describe('another account in the same window', () => {
  // Each account's service answers with its own albums; the list is cached for the interface's life.
  const albumsOf: Record<string, string[]> = { 'tok-1': ['Casamento da Ana'], 'tok-2': ['Formatura do Rui'] };
  let token = 'tok-1';

  function twoAccounts() {
    signedInShell({ get_token: () => token, save_targets_to_cache: () => null, logout: () => null });
    scriptService({
      'GET user': () => ({ status: 200, data: { data: token === 'tok-1' ? user : { ...user, id: 9, nome: 'Rui Costa' } } }),
      'GET albuns': (req) => ({
        status: 200,
        data: {
          data: (albumsOf[String(req.authorization).replace('Bearer ', '')] ?? []).map((title, i) => ({ id: `a${i}`, title, is_owner: true })),
          meta: { current_page: 1, last_page: 1, total: 1, per_page: 24 },
        },
      }),
    });
  }

  it('shows none of the previous account\'s albums after signing out and in, both ways', async () => {
    token = 'tok-1';
    resetMonitorStore();
    twoAccounts();
    start('/albums');
    expect(await screen.findByText('Casamento da Ana', {}, { timeout: 20_000 })).toBeTruthy();
    const switchTo = async (next: string, id: number, nome: string) => {
      await act(() => useAuthStore.getState().logout());
      token = next;
      act(() => useAuthStore.setState({ user: { ...user, id, nome }, isAuthenticated: true }));
    };
    await switchTo('tok-2', 9, 'Rui Costa');
    expect(await screen.findByText('Formatura do Rui', {}, { timeout: 20_000 })).toBeTruthy();
    expect(screen.queryByText('Casamento da Ana')).toBeNull();
    await switchTo('tok-1', 7, 'Ana Lima');
    expect(await screen.findByText('Casamento da Ana', {}, { timeout: 20_000 })).toBeTruthy();
    expect(screen.queryByText('Formatura do Rui')).toBeNull();
  });
});
