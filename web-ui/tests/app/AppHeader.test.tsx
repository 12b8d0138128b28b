import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { toast } from 'sonner';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { MemoryRouter, Route, Routes, useLocation } from 'react-router-dom';
import { AppHeader, DEV_GESTURE_CLICKS, navActive } from '@/app/header/AppHeader';
import { dashboardPath, PainelButton } from '@/components/layout/PainelButton';
import { albumSiteUrl } from '@/pages/target/SiteButton';
import { UserAvatar, userInitials } from '@/app/header/UserAvatar';
import { LanguageSwitcher } from '@/components/LanguageSwitcher';
import { useAllUploadsStats } from '@/hooks/useStats';
import { Queues } from '@/pages/queues/Queues';
import { setFlagEmojiSupport } from '../support/freshPage';
import { useAuthStore } from '@/store/authStore';
import { useDevModeStore } from '@/store/devModeStore';
import { useNotificationStore } from '@/store/notificationStore';
import { scriptShell } from '../support/scripted';
import i18n from '@/i18n';

vi.mock('sonner', () => ({ toast: { success: vi.fn(), error: vi.fn(), info: vi.fn() } }));

const ana = { id: 2001, nome: 'Ana Fotógrafa', email: 'ana@estudio.com.br', created_at: '', updated_at: '' };

function Where() {
  const location = useLocation();
  return <output data-testid="where">{location.pathname + location.search}</output>;
}

function renderAt(path: string, ui = <AppHeader />) {
  return render(
    <MemoryRouter initialEntries={[path]}>
      <Routes>
        <Route path="*" element={<>{ui}<Where /></>} />
      </Routes>
    </MemoryRouter>,
  );
}

const stats = (pending: number) => [pending, pending, 0, 0, 0, 0, 0, 0, 0, 0];

beforeEach(() => {
  useAuthStore.setState({ user: ana, isAuthenticated: true, isLoading: false });
  useDevModeStore.setState({ isActive: false, activatedAt: null });
  useNotificationStore.setState({ unreadCount: 0 });
  useAllUploadsStats.setState({ stats: null });
  vi.mocked(toast.success).mockClear();
  vi.mocked(toast.error).mockClear();
});
afterEach(() => useAuthStore.setState({ user: null, isAuthenticated: false }));

describe('AppHeader', () => {
  it.each([
    ['/albums', true, false],
    ['/upload/album/7301', true, false],
    ['/eventos', false, true],
    ['/upload/evento/7302', false, true],
    ['/settings', false, false],
  ])('on %s: Álbuns active %s, Eventos active %s', (path, albums, eventos) => {
    expect(navActive(path)).toEqual({ albums, eventos });
  });

  it('hides the queue button at 0 and shows 9999+ above 9,999 from the unfiltered statistics', async () => {
    let pending = 0;
    const shell = scriptShell({ get_uploads_stats: () => stats(pending) });
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    try {
      renderAt('/albums');
      await waitFor(() => expect(shell.callsOf('get_uploads_stats')).toHaveLength(1));
      expect(shell.callsOf('get_uploads_stats')[0]).toEqual({ params: {} });
      expect(screen.queryByRole('button', { name: /^Fila/ })).toBeNull();
      pending = 10_000;
      await act(() => vi.advanceTimersByTimeAsync(5000));
      const queue = await screen.findByRole('button', { name: 'Fila 10.000' });
      expect(queue.textContent).toBe('9999+');
      fireEvent.click(queue);
      expect(screen.getByTestId('where').textContent).toBe('/queues?status=pending');
    } finally {
      vi.useRealTimers();
    }
  });

  it("the badge counts the rows of the queue page's card at the same moment, not at its own slower pace", async () => {
    let pending = 21;
    const shell = scriptShell({
      get_uploads_stats: () => stats(pending),
      query_uploads_paginated: () => ({ items: [], total: 0, page: 1, per_page: 50, total_pages: 0 }),
    });
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    try {
      // The user's albums and events, as the query cache already holds them.
      const client = new QueryClient();
      client.setQueryData(['albums'], []);
      client.setQueryData(['eventos'], []);
      renderAt(
        '/queues?status=pending',
        <QueryClientProvider client={client}>
          <AppHeader />
          <Queues />
        </QueryClientProvider>,
      );
      const card = () => within(screen.getByRole('button', { name: /^Pendentes/ })).getAllByText(/^\d+$/)[0].textContent;
      await screen.findByRole('button', { name: 'Fila 21' });
      pending = 90;
      const badgePolls = () => shell.callsOf('get_uploads_stats').filter((c) => JSON.stringify(c) === '{"params":{}}').length;
      const before = badgePolls();
      // the page's cards poll every second, the badge every five
      for (let i = 0; i < 3; i++) await act(() => vi.advanceTimersByTimeAsync(1000));
      expect(badgePolls()).toBe(before);
      expect(card()).toBe('90');
      expect(screen.getByRole('button', { name: 'Fila 90' })).toBeTruthy();
    } finally {
      vi.useRealTimers();
    }
  });

  it('the logo gesture switches developer mode on: metrics and the bell with its 9+ badge appear', async () => {
    scriptShell({ get_uploads_stats: () => stats(0) });
    useNotificationStore.setState({ unreadCount: 12 });
    renderAt('/eventos');
    expect(screen.queryByRole('button', { name: 'Notificações' })).toBeNull();
    const logo = screen.getByRole('button', { name: 'Início' });
    for (let i = 0; i < DEV_GESTURE_CLICKS; i++) fireEvent.click(logo);
    expect(useDevModeStore.getState().isActive).toBe(true);
    expect(screen.getByRole('button', { name: 'Métricas de Performance' })).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Notificações' }).textContent).toBe('9+');
    expect(screen.getByTestId('where').textContent).toBe('/albums');
    expect(JSON.parse(localStorage.getItem('tovrel-dev-mode') ?? '{}').state.isActive).toBe(true);
  });
});

describe('LanguageSwitcher', () => {
  afterEach(() => setFlagEmojiSupport(null));

  it.each([
    [true, 'compact', '🇧🇷'],
    [true, 'labeled', '🇧🇷PT'],
    [false, 'compact', 'PT'],
    [false, 'labeled', 'PT'],
  ] as const)('with colour emoji %s, the %s trigger reads %s', (emoji, variant, text) => {
    setFlagEmojiSupport(emoji);
    render(<LanguageSwitcher variant={variant} />);
    expect(screen.getByRole('button', { name: 'Alterar idioma' }).textContent).toBe(text);
  });
});

describe('UserAvatar', () => {
  it.each([
    [{ nome: '' }, '??'],
    [{ nome: 'A' }, 'A'],
    [{ nome: 'ana' }, 'AN'],
    [{ nome: 'Ana Maria de Souza' }, 'AS'],
    [{ nome: 'Ana', nome_completo: 'Ana Beatriz Lima' }, 'AL'],
    [{ nome: 'Ana Lima', initials: 'XY' }, 'XY'],
  ])('initials of %j are %s', (user, initials) => {
    expect(userInitials(user)).toBe(initials);
  });

  it('shows the initials when the image fails to load, and nothing without a user', () => {
    useAuthStore.setState({ user: { ...ana, avatar: 'https://cdn.x/a.png' } });
    const { container, unmount } = renderAt('/albums', <UserAvatar />);
    fireEvent.error(container.querySelector('img')!);
    expect(screen.getByRole('button', { name: 'Menu do usuário' }).textContent).toBe('AF');
    expect(screen.getByText('ana@estudio.com.br')).toBeTruthy();
    unmount();
    useAuthStore.setState({ user: null });
    expect(renderAt('/albums', <UserAvatar />).queryByRole('button', { name: 'Menu do usuário' })).toBeNull();
  });
});

describe('the pause notice', () => {
  afterEach(async () => {
    await i18n.changeLanguage('pt');
  });

  it.each([
    ['pt', 'Envios pausados', 'Continuar'],
    ['en', 'Uploads paused', 'Continue'],
    ['fr', 'Envois en pause', 'Continuer'],
  ])('in %s shows a pause set elsewhere as %j and %j resumes it', async (lang, notice, resume) => {
    await i18n.changeLanguage(lang);
    let paused = false;
    const shell = scriptShell({
      is_paused_command: () => paused,
      resume_uploads_command: () => {
        paused = false;
        return null;
      },
    });
    renderAt('/albums');
    await waitFor(() => expect(shell.callsOf('is_paused_command')).toHaveLength(1));
    expect(screen.queryByText(notice)).toBeNull();

    // the tray paused: its next figures bring the pause to the header
    paused = true;
    act(() => shell.emit('tray:stats-updated', { paused: true }));
    expect(await screen.findByText(notice)).toBeTruthy();

    fireEvent.click(screen.getByRole('button', { name: resume }));
    await waitFor(() => expect(screen.queryByText(notice)).toBeNull());
    expect(shell.callsOf('resume_uploads_command')).toHaveLength(1);
  });

  it('a hidden page asks nothing on the tray figures and reads the pause once it shows', async () => {
    const setHidden = (hidden: boolean) => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (hidden ? 'hidden' : 'visible') });
      act(() => void document.dispatchEvent(new Event('visibilitychange')));
    };
    let paused = false;
    const shell = scriptShell({ is_paused_command: () => paused });
    try {
      renderAt('/albums');
      await waitFor(() => expect(shell.callsOf('is_paused_command')).toHaveLength(1));
      setHidden(true);
      paused = true;
      for (let i = 0; i < 5; i++) act(() => shell.emit('tray:stats-updated', { paused: true }));
      await act(async () => {});
      expect(shell.callsOf('is_paused_command')).toHaveLength(1);
      setHidden(false);
      expect(await screen.findByText('Envios pausados')).toBeTruthy();
      expect(shell.callsOf('is_paused_command')).toHaveLength(2);
    } finally {
      delete (document as { visibilityState?: unknown }).visibilityState;
    }
  });

  it('a pause read at start shows at once; a failed resume keeps it and says so', async () => {
    const shell = scriptShell({
      is_paused_command: () => true,
      resume_uploads_command: () => Promise.reject({ Lock: 'estado ocupado' }),
    });
    renderAt('/albums');
    await screen.findByText('Envios pausados');
    fireEvent.click(screen.getByRole('button', { name: 'Continuar' }));
    await waitFor(() => expect(toast.error).toHaveBeenCalledWith('estado ocupado'));
    expect(screen.getByText('Envios pausados')).toBeTruthy();
    expect(shell.callsOf('is_paused_command').length).toBeGreaterThanOrEqual(2);
  });
});

describe('the sign-out entry', () => {
  afterEach(async () => {
    await i18n.changeLanguage('pt');
  });

  it.each([
    ['pt', 'Sair', 'Sair'],
    ['en', 'Sign out', 'Quit'],
    ['es', 'Cerrar sesión', 'Salir'],
    ['fr', 'Se déconnecter', 'Quitter'],
    ['it', "Esci dall'account", 'Esci'],
  ])('in %s reads %j while the program quit keeps %j', async (lang, signOut, quit) => {
    await i18n.changeLanguage(lang);
    renderAt('/albums', <UserAvatar />);
    fireEvent.keyDown(screen.getByRole('button', { name: i18n.t('Menu do usuário') }), { key: 'Enter' });
    const item = await screen.findByRole('menuitem', { name: signOut });
    expect(item.textContent).toBe(signOut);
    expect(i18n.t('Sair')).toBe(quit);
  });
});

describe('PainelButton and SiteButton', () => {
  it.each([
    [undefined, undefined, '/checkin'],
    ['55', undefined, '/albums/55'],
    [undefined, '981', '/events/981'],
  ])('album %s, event %s ask for %s', (albumId, eventoId, path) => {
    expect(dashboardPath(albumId, eventoId)).toBe(path);
  });

  it('opens the panel for an event and toasts only after the command answered', async () => {
    const shell = scriptShell({ open_dashboard_checkin: () => null });
    renderAt('/upload/evento/981', <PainelButton eventoId="981" />);
    fireEvent.click(screen.getByRole('button', { name: 'Ver no Dashboard' }));
    await waitFor(() => expect(toast.success).toHaveBeenCalledWith('Aberto no dashboard!'));
    expect(shell.callsOf('open_dashboard_checkin')).toEqual([{ path: '/events/981' }]);
  });

  it.each([
    ['Token não encontrado no keyring', 'Token não encontrado. Faça login novamente.'],
    ['xdg-open failed', 'Erro ao abrir painel do fotógrafo'],
  ])('a failure "%s" shows "%s"', async (error, text) => {
    scriptShell({ open_dashboard_checkin: () => Promise.reject(error) });
    renderAt('/albums', <PainelButton />);
    fireEvent.click(screen.getByRole('button', { name: 'Acessar Painel' }));
    await waitFor(() => expect(toast.error).toHaveBeenCalledWith(text));
    expect(toast.success).not.toHaveBeenCalled();
  });

  it('builds the public page of an album on the site in production, on the dashboard else', () => {
    expect(albumSiteUrl('casamento-ana', true, 'https://site.x/', 'https://dash.x')).toBe('https://site.x/album/casamento-ana');
    expect(albumSiteUrl('a b/c', false, 'https://site.x', 'https://dash.x/')).toBe('https://dash.x/album/a%20b%2Fc');
  });
});
