import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { beforeEach, describe, expect, it } from 'vitest';
import i18n from '@/i18n';
import { setTransport } from '@/lib/shell';
import { createFakeShell, type FakeHandler } from '../support/fakeShell';
import { MemoryRouter, Route, Routes, useLocation } from 'react-router-dom';
import Metrics from '@/pages/metrics/Metrics';
import { MetricsPage } from '@/pages/metrics/MetricsPage';
import { useDevModeStore } from '@/store/devModeStore';

const session = (over: Record<string, unknown> = {}) => ({
  id: 1,
  started_at: '2026-12-10 12:00:00',
  ended_at: '2026-12-10 13:02:05',
  duration_ms: 3_725_000,
  total_files_uploaded: 40,
  total_files_failed: 2,
  total_bytes_uploaded: 1_048_576 * 300,
  avg_speed_bytes_per_sec: 1_048_576,
  min_speed_bytes_per_sec: 1_000,
  max_speed_bytes_per_sec: 2_000_000,
  avg_workers: 2.5,
  min_workers: 2,
  max_workers: 3,
  is_active: false,
  target_count: 2,
  ...over,
});

function renderPage(handlers: Record<string, FakeHandler>) {
  const shell = createFakeShell(handlers);
  setTransport(shell);
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  render(
    <QueryClientProvider client={client}>
      <MetricsPage />
    </QueryClientProvider>,
  );
  return shell;
}

beforeEach(async () => {
  await i18n.changeLanguage('pt');
});

describe('metrics page', () => {
  it('shows the running session, the history with the open row and the per-target details', async () => {
    const shell = renderPage({
      get_active_upload_session: () => ({ ...session({ id: 2, ended_at: null, duration_ms: null }), total_files_uploaded: 7 }),
      get_upload_sessions: () => [session({ id: 2, ended_at: null, duration_ms: 0, is_active: true }), session()],
      get_upload_target_metrics: () => [
        { target_id: 'a1', target_name: 'Casamento Ana', total_files_uploaded: 30, total_files_failed: 1, total_bytes_uploaded: 2048,
          avg_speed_bytes_per_sec: 1_023, min_speed_bytes_per_sec: null, max_speed_bytes_per_sec: 1_536, session_count: 3 },
      ],
    });
    const panel = await screen.findByRole('region', { name: 'Upload em Andamento' });
    expect(within(panel).getByText('7')).toBeTruthy();
    expect(within(panel).getByText('1,0 MB/s')).toBeTruthy();

    const rows = screen.getAllByRole('row').slice(1);
    expect(rows).toHaveLength(2);
    expect(within(rows[0]).getByText('Ativa')).toBeTruthy();
    expect(rows[0].className).toContain('bg-green');
    expect(within(rows[0]).getByText('-')).toBeTruthy();
    expect(within(rows[1]).getByText('1h 2m')).toBeTruthy();
    expect(within(rows[1]).getByText('2.5 (2-3)').getAttribute('title')).toBe('Média: 2.5, Min: 2, Max: 3');
    expect(within(rows[1]).getByText(/^até /)).toBeTruthy();

    const target = screen.getByRole('button', { name: /Casamento Ana/ });
    expect(screen.getByText('3 sessão(ões)')).toBeTruthy();
    expect(screen.queryByText('Velocidade Mínima')).toBeNull();
    fireEvent.keyDown(target, { key: 'Enter' });
    expect(screen.getByText('1.023 B/s')).toBeTruthy();
    expect(screen.getByText('1,5 KB/s')).toBeTruthy();
    fireEvent.click(target);
    expect(screen.queryByText('Velocidade Mínima')).toBeNull();

    expect(shell.callsOf('get_upload_sessions')[0]).toEqual({ limit: 20 });
    expect(shell.callsOf('get_upload_target_metrics')[0]).toEqual({ limit: 50 });
  });

  it('shows the empty texts only once answered, and no running panel without a session', async () => {
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    renderPage({
      get_active_upload_session: () => null,
      get_upload_sessions: async () => {
        await held;
        return [];
      },
      get_upload_target_metrics: () => [],
    });
    await screen.findByText('Nenhum dado de upload registrado');
    expect(screen.queryByText('Nenhuma sessão registrada ainda')).toBeNull();
    expect(screen.getByRole('button', { name: /Atualizar/ }).hasAttribute('disabled')).toBe(true);
    release();
    await screen.findByText('Nenhuma sessão registrada ainda');
    expect(screen.queryByText('Upload em Andamento')).toBeNull();
    expect(screen.getByRole('button', { name: /Atualizar/ }).hasAttribute('disabled')).toBe(false);
  });

  it('keeps the last answer on screen when a refetch fails, without a message', async () => {
    let fail = false;
    const shell = renderPage({
      get_active_upload_session: () => null,
      get_upload_sessions: () => {
        if (fail) throw 'database is locked';
        return [session()];
      },
      get_upload_target_metrics: () => [],
    });
    await screen.findByText('1h 2m');
    fail = true;
    fireEvent.click(screen.getByRole('button', { name: /Atualizar/ }));
    await waitFor(() => expect(shell.callsOf('get_upload_sessions')).toHaveLength(2));
    await new Promise((r) => setTimeout(r, 0));
    expect(screen.getByText('1h 2m')).toBeTruthy();
    expect(screen.queryByText(/database is locked/)).toBeNull();
  });
});

describe('metrics route', () => {
  function Where() {
    return <p>at {useLocation().pathname}</p>;
  }
  it.each([
    [false, 'at /settings'],
    [true, 'Métricas de Performance'],
  ])('with developer mode %s shows %s', async (active, text) => {
    setTransport(createFakeShell({ get_active_upload_session: () => null, get_upload_sessions: () => [], get_upload_target_metrics: () => [] }));
    if (active) useDevModeStore.getState().activate();
    else useDevModeStore.getState().deactivate();
    render(
      <QueryClientProvider client={new QueryClient()}>
        <MemoryRouter initialEntries={['/metrics']}>
          <Routes>
            <Route path="/metrics" element={<Metrics />} />
            <Route path="/settings" element={<Where />} />
          </Routes>
        </MemoryRouter>
      </QueryClientProvider>,
    );
    expect(await screen.findByText(text)).toBeTruthy();
  });
});
