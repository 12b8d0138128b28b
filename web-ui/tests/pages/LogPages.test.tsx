import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { MemoryRouter, Route, Routes } from 'react-router-dom';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { localDateToUtcEnd, localDateToUtcStart } from '@/lib/date';
import type { FakeShell } from '../support/fakeShell';
import Logs from '@/pages/logs/Logs';
import { formatMetadata } from '@/pages/logs/SystemLogDetailDialog';
import SystemLogs from '@/pages/logs/SystemLogs';
import { useDevModeStore } from '@/store/devModeStore';
import type { SystemLogRecord } from '@/types/systemLogs';
import { scriptShell } from '../support/scripted';
import { shownToasts, toastsOf } from '../support/toasts';

vi.mock('sonner', async () => (await import('../support/toasts')).toastModule());

// Pages render whole tables per step; CI runs several suites at once.
const flush = () => act(async () => {});
let shell: FakeShell;

function mount(element: JSX.Element, address: string) {
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  render(
    <QueryClientProvider client={client}>
      <MemoryRouter initialEntries={[address]} future={{ v7_startTransition: true, v7_relativeSplatPath: true }}>
        <Routes>
          <Route path="/logs" element={element} />
          <Route path="/logs/album/:albumId" element={element} />
          <Route path="/system-logs" element={element} />
          <Route path="/settings" element={<h1>Configurações</h1>} />
        </Routes>
      </MemoryRouter>
    </QueryClientProvider>,
  );
  return flush();
}

const page = (items: unknown[], total = items.length) => ({ items, total, page: 1, per_page: 50, total_pages: Math.ceil(total / 50) });
const lastParams = (cmd: string) => shell.callsOf(cmd).at(-1)?.params;
const openPanel = () => fireEvent.click(screen.getByRole('button', { name: /Filtros/ }));
const applyPanel = async () => {
  fireEvent.click(screen.getByRole('button', { name: 'Aplicar Filtros' }));
  await flush();
};
const filterBadge = () => within(screen.getByRole('button', { name: /Filtros/ })).queryByText(/^\d+$/)?.textContent ?? '0';

beforeEach(() => {
  shownToasts.length = 0;
  useDevModeStore.setState({ isActive: true });
});

describe('activity log page', { timeout: 20_000 }, () => {
  const entry = {
    id: 'a1',
    created_at: '2026-05-10T12:00:00+00:00',
    target_id: '77',
    target_name: null,
    event_type: 'upload.failed',
    level: 'error',
    message: 'Upload falhou',
    details: '{"file_name":"IMG_1.jpg"}',
  };

  beforeEach(() => {
    shell = scriptShell({
      query_logs_paginated: () => page([entry]),
      get_event_types: () => ['monitoring.started', 'upload.failed'],
    });
  });

  it('applies the panel as a query without its empty fields, counts the set keys and clears back', async () => {
    await mount(<Logs />, '/logs/album/12');
    expect(lastParams('query_logs_paginated')).toEqual({ page: 1, per_page: 50 });

    openPanel();
    fireEvent.change(screen.getByLabelText('Nível'), { target: { value: 'warning' } });
    await applyPanel();
    expect(lastParams('query_logs_paginated')).toEqual({ page: 1, per_page: 50, level: 'warning' });
    expect(filterBadge()).toBe('1');
    expect(screen.queryByRole('button', { name: 'Aplicar Filtros' })).toBeNull();

    openPanel();
    fireEvent.change(screen.getByLabelText('Tipo de Evento'), { target: { value: 'upload.failed' } });
    fireEvent.change(screen.getByLabelText('Período: De'), { target: { value: '2026-05-10' } });
    fireEvent.change(screen.getByLabelText('Período: Até'), { target: { value: '2026-05-11' } });
    await applyPanel();
    expect(lastParams('query_logs_paginated')).toEqual({
      page: 1,
      per_page: 50,
      level: 'warning',
      event_type: 'upload.failed',
      date_from: localDateToUtcStart('2026-05-10'),
      date_to: localDateToUtcEnd('2026-05-11'),
    });
    expect(filterBadge()).toBe('4');

    openPanel();
    fireEvent.click(screen.getByRole('button', { name: 'Limpar' }));
    await flush();
    expect(lastParams('query_logs_paginated')).toEqual({ page: 1, per_page: 50 });
    expect(filterBadge()).toBe('0');
  });

  it('shows the target id when the name is missing, and the details in the tooltip', async () => {
    await mount(<Logs />, '/logs');
    const row = screen.getAllByRole('row')[1];
    expect(within(row).getByText('77')).toBeTruthy();
    expect(within(row).getByText('ERROR')).toBeTruthy();
    expect(within(row).getByText('Upload falhou').getAttribute('title')).toBe(
      'Upload falhou\n\nDetalhes: {"file_name":"IMG_1.jpg"}',
    );
  });

  it('a failed query shows its error above the empty state, and the filter reset only with a filter set', async () => {
    shell.handle('query_logs_paginated', () => {
      throw 'Database não inicializado. Faça login primeiro.';
    });
    await mount(<Logs />, '/logs');
    expect(screen.getByRole('alert').textContent).toBe('Erro ao carregar logs: Database não inicializado. Faça login primeiro.');
    expect(screen.getByText('Nenhum log encontrado')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Limpar Filtros' })).toBeNull();
    openPanel();
    fireEvent.change(screen.getByLabelText('Buscar'), { target: { value: 'falhou' } });
    await applyPanel();
    expect(screen.getByRole('button', { name: 'Limpar Filtros' })).toBeTruthy();
  });

  it.each([
    ['confirmed', true, 1, ['success', '12 logs antigos removidos'], 2],
    ['declined', false, 0, null, 1],
  ] as const)('"Limpar Antigos" %s: asks first, removes 30 days and reloads', async (_, yes, calls, toast, queries) => {
    shell.handle('plugin:dialog|ask', () => yes);
    shell.handle('cleanup_old_logs', () => 12);
    await mount(<Logs />, '/logs');
    await act(async () => void fireEvent.click(screen.getByRole('button', { name: /Limpar Antigos/ })));
    expect(shell.callsOf('plugin:dialog|ask')).toMatchObject([
      {
        message: 'Deseja remover logs com mais de 30 dias? Esta ação não pode ser desfeita.',
        title: 'Limpar Logs Antigos',
        kind: 'warning',
        okLabel: 'Sim, Limpar',
        cancelLabel: 'Cancelar',
      },
    ]);
    expect(shell.callsOf('cleanup_old_logs')).toHaveLength(calls);
    if (calls) expect(shell.callsOf('cleanup_old_logs')[0]).toEqual({ days: 30 });
    expect(toast ? toastsOf(toast[0]) : shownToasts).toEqual(toast ? [toast[1]] : []);
    expect(shell.callsOf('query_logs_paginated')).toHaveLength(queries);
  });

  it('a failed cleanup shows its text and reloads nothing', async () => {
    shell.handle('plugin:dialog|ask', () => true);
    shell.handle('cleanup_old_logs', () => {
      throw '';
    });
    await mount(<Logs />, '/logs');
    await act(async () => void fireEvent.click(screen.getByRole('button', { name: /Limpar Antigos/ })));
    expect(toastsOf('error')).toEqual(['Erro ao limpar logs']);
    expect(shell.callsOf('query_logs_paginated')).toHaveLength(1);
  });
});

describe('system log page', { timeout: 20_000 }, () => {
  const record = (over: Partial<SystemLogRecord>): SystemLogRecord => ({
    id: 1,
    timestamp: '2026-05-10T12:00:00.000Z',
    level: 1,
    message: 'Uploader iniciado',
    correlation_id: null,
    user_id: null,
    error_name: null,
    error_message: null,
    error_stack: null,
    context_service: null,
    context_function: null,
    context_file: null,
    context_line: null,
    metadata: null,
    created_at: '2026-05-10 12:00:00',
    ...over,
  });

  beforeEach(() => {
    shell = scriptShell({
      query_system_logs_paginated: () =>
        page([
          record({ id: 7, level: 3, message: 'Falha no envio', error_name: 'TypeError', error_message: 'x is undefined', metadata: 'não é json' }),
          record({ id: 8, level: 0, metadata: '{"a":1,"b":[2]}', correlation_id: 'abc-123' }),
        ]),
    });
  });

  it('without developer mode the page lands on the settings and asks for nothing', async () => {
    useDevModeStore.setState({ isActive: false });
    await mount(<SystemLogs />, '/system-logs');
    expect(screen.getByRole('heading', { name: 'Configurações' })).toBeTruthy();
    expect(shell.callsOf('query_system_logs_paginated')).toEqual([]);
  });

  it('the DEBUG level is sent as 0 and counts as a set filter', async () => {
    await mount(<SystemLogs />, '/system-logs');
    openPanel();
    fireEvent.change(screen.getByLabelText('Nivel'), { target: { value: '0' } });
    fireEvent.change(screen.getByLabelText('Correlation ID'), { target: { value: 'abc-123' } });
    await applyPanel();
    expect(lastParams('query_system_logs_paginated')).toEqual({ page: 1, per_page: 50, level: 0, correlation_id: 'abc-123' });
    expect(filterBadge()).toBe('2');
  });

  it('rows of error level are marked and carry the error line; "Ver" shows every field', async () => {
    await mount(<SystemLogs />, '/system-logs');
    const [, errorRow] = screen.getAllByRole('row');
    expect(errorRow.className).toContain('border-l-red-500');
    expect(within(errorRow).getByText('TypeError: x is undefined')).toBeTruthy();
    expect(within(errorRow).getByText('Falha no envio').getAttribute('title')).toBe('Falha no envio\n\nError: x is undefined');

    fireEvent.click(within(errorRow).getByRole('button', { name: 'Ver' }));
    const dialog = screen.getByRole('dialog');
    expect(within(dialog).getByText('Detalhes do log')).toBeTruthy();
    expect(within(dialog).getByText('Informações do erro')).toBeTruthy();
    expect(within(dialog).getByText('não é json')).toBeTruthy();
    fireEvent.keyDown(dialog, { key: 'Escape' });
    await flush();
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('a copy writes the clipboard, shows the toast and marks the button for 2 s', async () => {
    const writeText = vi.fn(async () => {});
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    await mount(<SystemLogs />, '/system-logs');
    fireEvent.click(within(screen.getAllByRole('row')[2]).getByRole('button', { name: 'Ver' }));
    const dialog = screen.getByRole('dialog');
    expect(within(dialog).queryByText('Informações do erro')).toBeNull();
    vi.useFakeTimers();
    try {
      const button = within(dialog).getByRole('button', { name: 'Copiar Correlation ID' });
      await act(async () => void fireEvent.click(button));
      expect(writeText).toHaveBeenCalledWith('abc-123');
      expect(toastsOf('success')).toEqual(['Copiado para a area de transferencia']);
      expect(button.querySelector('svg')?.getAttribute('class')).toContain('text-green-600');
      act(() => void vi.advanceTimersByTime(2000));
      expect(button.querySelector('svg')?.getAttribute('class')).not.toContain('text-green-600');
    } finally {
      vi.useRealTimers();
    }
  });

  it.each([
    ['{"a":1,"b":[2]}', '{\n  "a": 1,\n  "b": [\n    2\n  ]\n}'],
    ['não é json', 'não é json'],
  ])('metadata %s is shown as %j', (raw, shownText) => {
    expect(formatMetadata(raw)).toBe(shownText);
  });
});
