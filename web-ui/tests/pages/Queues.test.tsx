import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { MemoryRouter } from 'react-router-dom';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import i18n from '@/i18n';
import { setTransport } from '@/lib/shell';
import { createFakeShell, type FakeShell } from '../support/fakeShell';
import { QUEUE_COUNTERS_POLL_MS, Queues, type UploadEntryPaginated } from '@/pages/queues/Queues';
import { deferred } from '../support/deferred';

const toasts = vi.hoisted(() => ({ success: vi.fn(), error: vi.fn(), info: vi.fn(), warning: vi.fn() }));
vi.mock('sonner', () => ({ toast: toasts }));

const upload = (n: number, status: string, over: Partial<UploadEntryPaginated> = {}): UploadEntryPaginated => ({
  id: String(n),
  file_id: n,
  retries: 0,
  target_id: 't1',
  target_name: 'Casamento',
  status,
  progress: 0,
  file_name: `IMG_${n}.jpg`,
  file_path: `/fotos/IMG_${n}.jpg`,
  file_size: 2048,
  created_at: '2026-03-01 10:00:00',
  ...over,
});

let shell: FakeShell;
let pages: Record<number, UploadEntryPaginated[]>;
const flush = () => act(async () => {});

async function mount(address = '/queues') {
  // The user's albums and events, as the query cache already holds them.
  const client = new QueryClient();
  client.setQueryData(['albums'], [{ id: 't1', title: 'Casamento' }]);
  client.setQueryData(['eventos'], []);
  render(
    <QueryClientProvider client={client}>
      <MemoryRouter initialEntries={[address]} future={{ v7_startTransition: true, v7_relativeSplatPath: true }}>
        <Queues />
      </MemoryRouter>
    </QueryClientProvider>,
  );
  await flush();
}

beforeEach(async () => {
  await i18n.changeLanguage('pt');
  Object.values(toasts).forEach((f) => f.mockReset());
  pages = { 1: [upload(1, 'pending'), upload(2, 'failed')], 2: [upload(51, 'retrying'), upload(52, 'done')] };
  shell = createFakeShell({
    query_uploads_paginated: (args) => {
      const p = (args.params as { page: number }).page;
      return { items: pages[p] ?? [], total: 4, page: p, per_page: 50, total_pages: 2 };
    },
    get_uploads_stats: () => [4, 1, 1, 1, 1, 8192, 2048, 2048, 2048, 2048],
  });
  setTransport(shell);
});

const lastQuery = () => shell.callsOf('query_uploads_paginated').at(-1)?.params;

describe('global queue page', () => {
  it('a pending address status queries the whole pending group and rings its card', async () => {
    await mount('/queues?status=pending');
    expect(lastQuery()).toEqual({ page: 1, per_page: 50, status: 'preparing,pending' });
    expect(screen.getByRole('button', { name: /Pendentes/ }).getAttribute('aria-pressed')).toBe('true');
    expect(screen.getByRole('button', { name: /Total/ }).getAttribute('aria-pressed')).toBe('false');
    fireEvent.click(screen.getByRole('button', { name: /Filtros/ }));
    expect((screen.getByLabelText('Preparando') as HTMLInputElement).checked).toBe(true);
    expect((screen.getByLabelText('Pendente') as HTMLInputElement).checked).toBe(true);
    expect((screen.getByLabelText('Enviando') as HTMLInputElement).checked).toBe(false);
    expect(screen.getByRole('option', { name: 'Álbum: Casamento' })).toBeTruthy();
  });

  it('the cancel confirmation counts the selection on both pages and sends exactly those ids', async () => {
    shell.handle('plugin:dialog|ask', () => true);
    shell.handle('cancel_uploads_batch', () => 1);
    await mount();
    fireEvent.click(screen.getByRole('checkbox', { name: 'IMG_1.jpg' }));
    fireEvent.click(screen.getByRole('checkbox', { name: 'IMG_2.jpg' }));
    fireEvent.click(screen.getByRole('button', { name: '2' }));
    await flush();
    fireEvent.click(screen.getByRole('checkbox', { name: 'IMG_51.jpg' }));
    expect(screen.getByRole('button', { name: /Limpar falhas \(1\)/ })).toBeTruthy();
    await act(async () => void fireEvent.click(screen.getByRole('button', { name: 'Cancelar (2)' })));
    expect(shell.callsOf('plugin:dialog|ask')).toMatchObject([
      { message: 'Deseja cancelar 2 upload(s) selecionado(s)?', title: 'Cancelar Uploads', kind: 'warning' },
    ]);
    expect(shell.callsOf('cancel_uploads_batch')).toEqual([{ uploadIds: ['1', '51'] }]);
    expect(toasts.success).toHaveBeenCalledWith('1 upload(s) cancelado(s)', {
      description: '1 item(ns) ignorado(s). Use "Limpar falhas" para remover falhas.',
    });
    expect(screen.queryByRole('button', { name: /Cancelar \(/ })).toBeNull();
  });

  it('declining the confirmation sends nothing and keeps the selection', async () => {
    shell.handle('plugin:dialog|ask', () => false);
    await mount();
    fireEvent.click(screen.getByRole('checkbox', { name: 'IMG_1.jpg' }));
    await act(async () => void fireEvent.click(screen.getByRole('button', { name: 'Cancelar (1)' })));
    expect(shell.callsOf('cancel_uploads_batch')).toEqual([]);
    expect(screen.getByRole('button', { name: 'Cancelar (1)' })).toBeTruthy();
  });

  it('without a selection, retry takes the current query and asks nothing; its toast follows the answer', async () => {
    shell.handle('retry_failed_uploads', () => 0);
    await mount('/queues?status=failed');
    await act(async () => void fireEvent.click(screen.getByRole('button', { name: 'Retentar Todas' })));
    expect(shell.callsOf('plugin:dialog|ask')).toEqual([]);
    expect(shell.callsOf('retry_failed_uploads')).toEqual([{ params: { page: 1, per_page: 50, status: 'failed' } }]);
    expect(toasts.info).toHaveBeenCalledWith('Nenhum upload podia ser retentado', undefined);
    expect(toasts.success).not.toHaveBeenCalled();
  });

  it('counters fall back to the page rows when their fetch fails, and a 1-10MB filter counts two', async () => {
    shell.handle('get_uploads_stats', () => {
      throw 'sem banco';
    });
    pages[1] = [upload(1, 'preparing'), upload(2, 'cancelled'), upload(3, 'failed', { subfolder: '   ' })];
    await mount();
    const card = (name: RegExp) => within(screen.getByRole('button', { name })).getAllByText(/^\d+$/)[0].textContent;
    expect([card(/Total/), card(/Pendentes/), card(/Falhas/), card(/Cancelados/), card(/Enviando/)]).toEqual(['4', '1', '1', '1', '0']);
    expect(screen.getAllByText('Raiz')).toHaveLength(3);
    fireEvent.click(screen.getByRole('button', { name: /Filtros/ }));
    fireEvent.change(screen.getByLabelText('Tamanho'), { target: { value: 'medium' } });
    fireEvent.click(screen.getByRole('button', { name: 'Aplicar Filtros' }));
    await flush();
    expect(lastQuery()).toEqual({ page: 1, per_page: 50, min_size: 1048576, max_size: 10485760 });
    expect(screen.getByRole('button', { name: /Filtros/ }).textContent).toContain('2');
  });

  it('reloads every 300 s, every 5 s while a row uploads, and fetches the counters with every loaded page', async () => {
    vi.useFakeTimers();
    try {
      pages[1] = [upload(1, 'pending')];
      await mount();
      const loads = () => shell.callsOf('query_uploads_paginated').length;
      const statsAfterLastLoad = () => {
        const last = shell.calls.map((c) => c.cmd).lastIndexOf('query_uploads_paginated');
        return shell.calls.slice(last).filter((c) => c.cmd === 'get_uploads_stats');
      };
      const first = loads();
      await act(() => vi.advanceTimersByTimeAsync(60_000));
      expect(loads()).toBe(first);
      pages[1] = [upload(1, 'uploading')];
      await act(() => vi.advanceTimersByTimeAsync(240_000));
      expect(loads()).toBe(first + 1);
      expect(statsAfterLastLoad()[0]).toEqual({ cmd: 'get_uploads_stats', args: { params: { page: 1, per_page: 50 } } });
      await act(() => vi.advanceTimersByTimeAsync(5_000));
      expect(loads()).toBe(first + 2);
    } finally {
      vi.useRealTimers();
    }
  });

  it('polls the counters and reloads the rows only when they change', async () => {
    vi.useFakeTimers();
    try {
      let counters = [4, 1, 1, 1, 1, 8192, 2048, 2048, 2048, 2048];
      shell.handle('get_uploads_stats', () => counters);
      await mount();
      const loads = () => shell.callsOf('query_uploads_paginated').length;
      const first = loads();
      await act(() => vi.advanceTimersByTimeAsync(3 * QUEUE_COUNTERS_POLL_MS));
      expect(shell.callsOf('get_uploads_stats').length).toBeGreaterThanOrEqual(3);
      expect(loads()).toBe(first);
      // The pending row started: the counters move and the row is fetched again.
      counters = [4, 0, 2, 1, 1, 8192, 0, 4096, 2048, 2048];
      pages[1] = [upload(1, 'uploading'), upload(2, 'failed')];
      await act(() => vi.advanceTimersByTimeAsync(QUEUE_COUNTERS_POLL_MS));
      expect(loads()).toBe(first + 1);
      expect(screen.getByText('IMG_1.jpg').closest('tr')?.textContent).toMatch(/Enviando/);
      // Unchanged counters (short of the 5 s reload of uploading rows) fetch nothing more.
      await act(() => vi.advanceTimersByTimeAsync(2 * QUEUE_COUNTERS_POLL_MS));
      expect(loads()).toBe(first + 1);
    } finally {
      vi.useRealTimers();
    }
  });

  it('the counters follow rows that landed while a newer load was still out, once that load fails', async () => {
    vi.useFakeTimers();
    try {
      pages[1] = [upload(1, 'uploading')];
      await mount();
      const older = deferred<unknown>();
      const newer = deferred<unknown>();
      const loads = [older, newer];
      shell.handle('query_uploads_paginated', () => loads.shift()?.promise);
      // Two 5 s reloads of the uploading row overlap; the older one answers first.
      await act(() => vi.advanceTimersByTimeAsync(10_000));
      expect(loads).toEqual([]);
      const statsBefore = shell.callsOf('get_uploads_stats').length;
      await act(async () => older.resolve({ items: [upload(1, 'done')], total: 1, page: 1, per_page: 50, total_pages: 1 }));
      await act(async () => newer.reject('sem banco'));
      expect(screen.getByText('IMG_1.jpg').closest('tr')?.textContent).toMatch(/Concluído/);
      // Without a tick of the counters' own poll, the rows' last load fetched them.
      expect(shell.callsOf('get_uploads_stats').length).toBe(statsBefore + 1);
    } finally {
      vi.useRealTimers();
    }
  });
});
