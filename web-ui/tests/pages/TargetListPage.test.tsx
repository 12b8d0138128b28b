import { notifyManager, QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { act, fireEvent, render, screen } from '@testing-library/react';
import { MemoryRouter, Route, Routes, useLocation } from 'react-router-dom';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import i18n from '@/i18n';
import { AlbumFilterBar, type AlbumListFilters, SEARCH_DEBOUNCE_MS } from '@/pages/targetList/SearchAndOrderBar';
import { type Paging, TargetListPage, type TargetTableProps } from '@/pages/targetList/TargetListPage';

const toasts = vi.hoisted(() => ({ success: vi.fn(), error: vi.fn() }));
vi.mock('sonner', () => ({ toast: toasts }));

interface Row {
  id: string;
  title: string;
  is_owner?: boolean;
  is_admin?: boolean;
  is_subscribed?: boolean;
}

// A bare table: rows as buttons and a next-page button, enough to drive the page.
function Table({ data, loading, onRowClick, onPageChange, pagination }: TargetTableProps<Row>) {
  if (loading) return <p>loading</p>;
  return (
    <div>
      {data.map((r) => (
        <button key={r.id} onClick={() => onRowClick(r)}>
          {r.title}
        </button>
      ))}
      <button onClick={() => onPageChange((pagination?.current_page ?? 1) + 1)}>next</button>
    </div>
  );
}

type Call = { tab: string; paging: Paging; filters: AlbumListFilters; signal: AbortSignal };
let calls: Call[];
let rows: Row[];

const fetcher = (tab: string) => async (paging: Paging, filters: AlbumListFilters, signal: AbortSignal) => {
  calls.push({ tab, paging, filters, signal });
  if (filters.status === '0' && !filters.tipo) return new Promise<never>(() => {});
  const data = rows.map((r) => (filters.search ? { ...r, title: `${r.title} (${filters.search})` } : r));
  return { data, meta: { current_page: paging.page, last_page: 5, total: 100, per_page: paging.perPage } };
};

function Where() {
  return <span data-testid="where">{useLocation().pathname}</span>;
}

function mount() {
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  render(
    <QueryClientProvider client={client}>
      <MemoryRouter initialEntries={['/albums']} future={{ v7_startTransition: true, v7_relativeSplatPath: true }}>
        <Routes>
          <Route
            path="/albums"
            element={
              <TargetListPage<Row, 'venda', 'compartilhados', AlbumListFilters>
                title="Álbuns"
                tabs={{ tab1: 'venda', tab1Label: 'Álbuns à venda', tab2: 'compartilhados', tab2Label: 'Compartilhado comigo', defaultTab: 'venda' }}
                fetchTab1={fetcher('venda')}
                fetchTab2={fetcher('compartilhados')}
                queryKeys={{ tab1: ['albums', 'venda'], tab2: ['albums', 'compartilhados'] }}
                initialFilters={{ order: 'data_desc' }}
                getDetailRoute={(r) => `/album/${r.id}`}
                FilterBar={AlbumFilterBar}
                Table={Table}
              />
            }
          />
          <Route path="*" element={<Where />} />
        </Routes>
      </MemoryRouter>
    </QueryClientProvider>,
  );
}

const settle = () => act(async () => {});

beforeEach(async () => {
  await i18n.changeLanguage('pt');
  // The cache's notifications run as microtasks, so only the search's own quiet period uses the fake clock.
  notifyManager.setScheduler(queueMicrotask);
  vi.useFakeTimers();
  toasts.error.mockReset();
  calls = [];
  rows = [{ id: 'a1', title: 'Casamento' }];
});
afterEach(() => vi.useRealTimers());

describe('target list page', () => {
  it('a burst of typing costs one request, and clearing the field shows the unsearched page from the cache', async () => {
    mount();
    await settle();
    const field = screen.getByLabelText('Buscar por álbum');
    for (const text of ['c', 'ca', 'cas']) fireEvent.change(field, { target: { value: text } });
    await act(async () => void vi.advanceTimersByTime(SEARCH_DEBOUNCE_MS - 10));
    expect(calls).toHaveLength(1);
    await act(async () => void vi.advanceTimersByTime(20));
    expect(calls.map((c) => c.filters)).toEqual([{ order: 'data_desc' }, { order: 'data_desc', search: 'cas' }]);
    expect(screen.getByRole('button', { name: 'Casamento (cas)' })).toBeTruthy();
    fireEvent.change(field, { target: { value: '' } });
    await act(async () => void vi.advanceTimersByTime(SEARCH_DEBOUNCE_MS + 10));
    expect(screen.getByRole('button', { name: 'Casamento' })).toBeTruthy();
    expect(calls).toHaveLength(2);
  });

  it('a tab change goes back to page 1 with the same filters, and a page seen before comes from the cache', async () => {
    mount();
    await settle();
    fireEvent.change(screen.getByLabelText('Status'), { target: { value: '1' } });
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'next' }));
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'next' }));
    await settle();
    expect(calls.at(-1)).toMatchObject({ tab: 'venda', paging: { page: 3, perPage: 24 } });
    fireEvent.mouseDown(screen.getByRole('tab', { name: 'Compartilhado comigo' }));
    await settle();
    expect(calls.at(-1)).toMatchObject({ tab: 'compartilhados', paging: { page: 1 }, filters: { order: 'data_desc', status: '1' } });
    const before = calls.length;
    fireEvent.mouseDown(screen.getByRole('tab', { name: 'Álbuns à venda' }));
    await settle();
    expect(calls.length).toBe(before);
    expect(screen.getByRole('button', { name: 'Casamento' })).toBeTruthy();
  });

  it('a request superseded by a newer key is aborted', async () => {
    mount();
    await settle();
    fireEvent.change(screen.getByLabelText('Status'), { target: { value: '0' } });
    await settle();
    const hanging = calls.at(-1);
    expect(hanging?.filters).toEqual({ order: 'data_desc', status: '0' });
    expect(screen.getByText('loading')).toBeTruthy();
    fireEvent.change(screen.getByLabelText('Tipo do álbum'), { target: { value: 'privado' } });
    await settle();
    expect(calls.at(-1)?.filters).toEqual({ order: 'data_desc', status: '0', tipo: 'privado' });
    expect(hanging?.signal.aborted).toBe(true);
  });

  it.each<[Row, string | null]>([
    [{ id: 'x', title: 'Fechado', is_owner: false, is_admin: false, is_subscribed: false }, null],
    [{ id: 'y', title: 'Sem flags' }, '/album/y'],
  ])('opening %j goes to %s', async (row, destination) => {
    rows = [row];
    mount();
    await settle();
    fireEvent.click(screen.getByRole('button', { name: row.title }));
    await settle();
    expect(screen.queryByTestId('where')?.textContent ?? null).toBe(destination);
    expect(toasts.error).toHaveBeenCalledTimes(destination ? 0 : 1);
    if (!destination) expect(toasts.error.mock.calls[0][0]).toBe('Acesso bloqueado');
  });
});
