import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { beforeEach, describe, expect, it } from 'vitest';
import { AlbumLogsTab } from '@/pages/target/AlbumLogsTab';
import i18n from '@/i18n';
import type { FakeShell } from '../../support/fakeShell';
import { scriptShell } from '../../support/scripted';

// Pages render whole tables per step; CI runs several suites at once.
const flush = () => act(async () => {});
let shell: FakeShell;
let total: number;

const entry = (n: number, over: Record<string, unknown> = {}) => ({
  id: `l-${n}`,
  created_at: '2026-05-10 12:00:00',
  level: 'info',
  event_type: 'upload.completed',
  message: `Upload success: IMG_${n}.jpg`,
  details: null,
  file_path: null,
  target_id: '9101',
  ...over,
});

async function mount(type: 'album' | 'evento' = 'album') {
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  render(
    <QueryClientProvider client={client}>
      <AlbumLogsTab albumId={9101} targetType={type} albumName="Casamento Ana e Pedro" />
    </QueryClientProvider>,
  );
  await flush();
}
const lastParams = () => shell.callsOf('query_logs_paginated').at(-1)?.params;

beforeEach(() => {
  total = 120;
  shell = scriptShell({
    query_logs_paginated: (args) => {
      const { page } = args.params as { page: number };
      const count = Math.min(50, total - (page - 1) * 50);
      return { items: Array.from({ length: count }, (_, i) => entry((page - 1) * 50 + i)), total, page, per_page: 50, total_pages: Math.ceil(total / 50) };
    },
    get_event_types: () => ['monitoring.started', 'upload.completed'],
  });
});

describe('target activity log', { timeout: 20_000 }, () => {
  it('pages through 120 rows with "Anterior" and "Próxima", always for this target', async () => {
    await mount();
    expect(lastParams()).toEqual({ page: 1, per_page: 50, target_id: '9101' });
    expect(screen.getByText('Página 1 de 3')).toBeTruthy();
    expect((screen.getByRole('button', { name: 'Anterior' }) as HTMLButtonElement).disabled).toBe(true);
    for (let i = 0; i < 2; i += 1) {
      fireEvent.click(screen.getByRole('button', { name: 'Próxima' }));
      await flush();
    }
    expect(lastParams()).toEqual({ page: 3, per_page: 50, target_id: '9101' });
    expect(screen.getByText('Página 3 de 3')).toBeTruthy();
    expect((screen.getByRole('button', { name: 'Próxima' }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getAllByRole('row')).toHaveLength(21);
  });

  it('a level filter and then "Limpar" keep the target filter and go back to page 1', async () => {
    await mount();
    fireEvent.click(screen.getByRole('button', { name: 'Próxima' }));
    await flush();
    fireEvent.click(screen.getByRole('button', { name: /Filtros/ }));
    fireEvent.change(screen.getByLabelText('Nível'), { target: { value: 'error' } });
    fireEvent.click(screen.getByRole('button', { name: 'Aplicar Filtros' }));
    await flush();
    expect(lastParams()).toEqual({ page: 1, per_page: 50, target_id: '9101', level: 'error' });
    fireEvent.click(screen.getByRole('button', { name: /Filtros/ }));
    fireEvent.click(screen.getByRole('button', { name: 'Limpar' }));
    await flush();
    expect(lastParams()).toEqual({ page: 1, per_page: 50, target_id: '9101' });
  });

  it('a row with details and a path shows three lines, a plain one shows one', async () => {
    total = 2;
    shell.handle('query_logs_paginated', () => ({
      items: [entry(1, { details: '{"retries":2}', file_path: '/fotos/IMG_1.jpg' }), entry(2)],
      total: 2,
      page: 1,
      per_page: 50,
      total_pages: 1,
    }));
    await mount();
    const [, full, plain] = screen.getAllByRole('row');
    const lines = (row: HTMLElement) => within(row).getAllByRole('cell')[3].querySelectorAll('div.truncate').length;
    expect([lines(full), lines(plain)]).toEqual([3, 1]);
    expect(within(full).getByText('/fotos/IMG_1.jpg').getAttribute('title')).toBe('/fotos/IMG_1.jpg');
    expect(screen.queryByText(/Página/)).toBeNull();
  });

  it.each([
    ['pt', 'album', 'Logs do Álbum (12.345)'],
    ['en', 'evento', '(12,345)'],
  ] as const)('the total is grouped in the interface language (%s)', async (language, type, heading) => {
    await i18n.changeLanguage(language);
    total = 12_345;
    await mount(type);
    expect(screen.getByRole('heading', { level: 3 }).textContent).toContain(heading);
  });

  it('a failed load and an event type this target never had both show the empty state', async () => {
    shell.handle('query_logs_paginated', () => Promise.reject('Database não inicializado. Faça login primeiro.'));
    await mount();
    expect(screen.getByText('Nenhum log encontrado')).toBeTruthy();
    expect(screen.queryByText(/Database/)).toBeNull();
    expect(screen.queryByRole('button', { name: 'Limpar Filtros' })).toBeNull();

    shell.handle('query_logs_paginated', () => ({ items: [], total: 0, page: 1, per_page: 50, total_pages: 0 }));
    fireEvent.click(screen.getByRole('button', { name: /Filtros/ }));
    expect(within(screen.getByLabelText('Tipo de Evento')).getByRole('option', { name: 'monitoring.started' })).toBeTruthy();
    fireEvent.change(screen.getByLabelText('Tipo de Evento'), { target: { value: 'monitoring.started' } });
    fireEvent.click(screen.getByRole('button', { name: 'Aplicar Filtros' }));
    await flush();
    expect(lastParams()).toEqual({ page: 1, per_page: 50, target_id: '9101', event_type: 'monitoring.started' });
    fireEvent.click(screen.getByRole('button', { name: 'Limpar Filtros' }));
    await flush();
    expect(lastParams()).toEqual({ page: 1, per_page: 50, target_id: '9101' });
  });
});
