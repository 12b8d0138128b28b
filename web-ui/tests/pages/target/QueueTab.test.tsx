import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeShell } from '../../support/fakeShell';
import { QueueTab } from '@/pages/target/QueueTab';
import { getRecurrentQueueIssue } from '@/pages/target/QueueTab/queueIssueBanner';
import { buildClearCompletedToastMessage } from '@/pages/target/QueueTab/queueNotifications';
import { useAuthStore } from '@/store/authStore';
import type { UploadEntryPaginated } from '@/types/queue';
import { scriptShell } from '../../support/scripted';
import { shownToasts, toastsOf } from '../../support/toasts';

vi.mock('sonner', async () => (await import('../../support/toasts')).toastModule());

const row = (n: number, status: string, over: Partial<UploadEntryPaginated> = {}): UploadEntryPaginated => ({
  id: `u-${n}`,
  file_id: n,
  target_id: '9101',
  status,
  progress: status === 'done' ? 100 : 0,
  retries: 0,
  file_name: `IMG_${n}.jpg`,
  file_path: `/fotos/IMG_${n}.jpg`,
  file_size: 2048,
  discovered_at: '2026-03-01 10:00:00',
  ...over,
});

let shell: FakeShell;
let rows: UploadEntryPaginated[];
let stats: number[];
// Pages render whole tables per step; CI runs several suites at once.
const flush = () => act(async () => {});
const lastParams = (cmd: string) => shell.callsOf(cmd).at(-1)?.params;

async function mount(confirm?: (message: string) => boolean) {
  render(<QueueTab target={{ id: 9101 }} targetType="album" confirm={confirm} />);
  await flush();
  await flush();
}

const openPanel = () => fireEvent.click(screen.getByRole('button', { name: /Filtros/ }));
const apply = async () => {
  fireEvent.click(screen.getByRole('button', { name: 'Aplicar Filtros' }));
  await flush();
};
const click = async (name: string | RegExp) => act(async () => void fireEvent.click(screen.getByRole('button', { name })));
const pick = (name: string) => fireEvent.click(screen.getByRole('checkbox', { name }));
const badge = () => within(screen.getByRole('button', { name: /Filtros/ })).queryByText(/^\d+$/)?.textContent ?? '0';

beforeEach(() => {
  shownToasts.length = 0;
  rows = [row(1, 'failed'), row(2, 'failed'), row(3, 'pending'), row(4, 'done'), row(5, 'cancelled')];
  stats = [5, 1, 0, 1, 3, 10240, 2048, 0, 2048, 6144];
  shell = scriptShell({
    query_uploads_paginated: () => ({ items: rows, total: rows.length, page: 1, per_page: 50, total_pages: 1 }),
    get_uploads_stats: () => stats,
  });
});
afterEach(() => {
  vi.useRealTimers();
  useAuthStore.setState({ user: null, isAuthenticated: false });
});

describe('queue tab', { timeout: 20_000 }, () => {
  it('the counters follow every filter but the status, polled every second', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    await mount();
    expect(lastParams('query_uploads_paginated')).toEqual({ page: 1, per_page: 50, target_id: '9101' });
    expect(lastParams('get_uploads_stats')).toEqual({ target_id: '9101' });

    openPanel();
    fireEvent.click(screen.getByLabelText('Falhado'));
    fireEvent.change(screen.getByLabelText('Tipo de Mídia'), { target: { value: 'video' } });
    await apply();
    expect(lastParams('query_uploads_paginated')).toEqual({ page: 1, per_page: 50, target_id: '9101', status: 'failed', media_type: 'video' });
    expect(lastParams('get_uploads_stats')).toEqual({ target_id: '9101', media_type: 'video' });
    expect(badge()).toBe('2');

    const before = shell.callsOf('get_uploads_stats').length;
    await act(async () => void vi.advanceTimersByTime(1000));
    expect(shell.callsOf('get_uploads_stats').length).toBe(before + 1);
    expect(shell.callsOf('query_uploads_paginated').length).toBe(2);
  });

  it('the table reloads every 5 s while a row is sending, and everything every 300 s', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    await mount();
    const tables = () => shell.callsOf('query_uploads_paginated').length;
    await act(async () => void vi.advanceTimersByTime(10_000));
    expect(tables()).toBe(1);
    await act(async () => void vi.advanceTimersByTime(290_000));
    expect(tables()).toBe(2);

    rows = [row(1, 'uploading')];
    await click('Atualizar');
    const before = tables();
    await act(async () => void vi.advanceTimersByTime(5000));
    expect(tables()).toBe(before + 1);
  });

  it('a counter card filters by its group and the checkboxes show it; "Total" drops the status', async () => {
    await mount();
    await click(/Cancelados/);
    expect(lastParams('query_uploads_paginated')).toMatchObject({ status: 'cancelled' });
    await click(/Falhas/);
    expect(lastParams('query_uploads_paginated')).toMatchObject({ status: 'failed' });
    expect(screen.getByRole('button', { name: /Falhas/ }).getAttribute('aria-pressed')).toBe('true');
    openPanel();
    expect((screen.getByLabelText('Falhado') as HTMLInputElement).checked).toBe(true);
    expect((screen.getByLabelText('Cancelado') as HTMLInputElement).checked).toBe(false);
    expect((screen.getByLabelText('Pendente') as HTMLInputElement).checked).toBe(false);
    await click(/Total/);
    expect(lastParams('query_uploads_paginated')).not.toHaveProperty('status');
    expect((screen.getByLabelText('Falhado') as HTMLInputElement).checked).toBe(false);
  });

  it('origin "Manual" then "Todos" leaves no origin filter and the badge drops by one', async () => {
    await mount();
    openPanel();
    fireEvent.click(screen.getByLabelText('Manual'));
    fireEvent.change(screen.getByLabelText('Tamanho'), { target: { value: 'large' } });
    await apply();
    expect(lastParams('query_uploads_paginated')).toMatchObject({ manual_only: true, min_size: 10485760, max_size: 104857600 });
    expect(badge()).toBe('3');
    openPanel();
    fireEvent.click(screen.getByLabelText('Todos'));
    await apply();
    expect(lastParams('query_uploads_paginated')).not.toHaveProperty('manual_only');
    expect(badge()).toBe('2');
  });

  it('the "Data" column sorts by creation; "Limpar" drops filters and sort', async () => {
    await mount();
    openPanel();
    fireEvent.change(screen.getByLabelText('Buscar por arquivo'), { target: { value: 'IMG' } });
    await apply();
    fireEvent.click(screen.getByRole('columnheader', { name: /Data/ }));
    await flush();
    expect(lastParams('query_uploads_paginated')).toMatchObject({ search: 'IMG', order_by: 'created_at', order_dir: 'ASC' });
    openPanel();
    fireEvent.click(screen.getByRole('button', { name: 'Limpar' }));
    await flush();
    expect(lastParams('query_uploads_paginated')).toEqual({ page: 1, per_page: 50, target_id: '9101' });
    expect(badge()).toBe('0');
  });

  it('retrying 5 selected of which 2 are failed reports 2 and 3 ignored, clears the selection and reloads both', async () => {
    // The 1 s counter poll stays still, so the counts are the reload's own.
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    shell.handle('retry_uploads_batch', () => 2);
    await mount();
    fireEvent.click(screen.getByRole('checkbox', { name: 'Selecionar todos' }));
    const [tables, counters] = [shell.callsOf('query_uploads_paginated').length, shell.callsOf('get_uploads_stats').length];
    await click('Retentar (5)');
    expect(shell.callsOf('retry_uploads_batch')).toEqual([{ uploadIds: ['u-1', 'u-2', 'u-3', 'u-4', 'u-5'] }]);
    expect(shownToasts.at(-1)).toMatchObject({
      kind: 'success',
      message: '2 upload(s) retentado(s)',
      options: { description: '3 item(ns) ignorado(s) (apenas falhados podem ser retentados)' },
    });
    expect(screen.queryByRole('button', { name: /Retentar \(/ })).toBeNull();
    expect(shell.callsOf('query_uploads_paginated').length).toBe(tables + 1);
    expect(shell.callsOf('get_uploads_stats').length).toBe(counters + 1);
  });

  it('cancelling 4 of which 1 is pending reports 1; a failed cancel keeps the selection', async () => {
    shell.handle('cancel_uploads_batch', () => 1);
    await mount();
    ['IMG_1.jpg', 'IMG_2.jpg', 'IMG_3.jpg', 'IMG_4.jpg'].forEach(pick);
    expect((screen.getByRole('checkbox', { name: 'Selecionar todos' }) as HTMLElement).dataset.state).toBe('indeterminate');
    await click('Cancelar (4)');
    expect(toastsOf('success')).toEqual(['1 uploads cancelados']);
    expect(shell.callsOf('plugin:dialog|ask')).toEqual([]);

    shell.handle('cancel_uploads_batch', () => Promise.reject('database is locked'));
    pick('IMG_3.jpg');
    await click('Cancelar (1)');
    expect(toastsOf('error')).toEqual(['database is locked']);
    expect(screen.getByRole('button', { name: 'Cancelar (1)' })).toBeTruthy();
  });

  it.each([
    ['with a filter, only the count deleted', true, 4, '4 item(ns) removido(s) da fila'],
    ['without one, the split when it adds up', false, 4, '4 item(ns) removido(s) da fila (1 concluídos, 3 falhados)'],
    ['without one, only the count when cancelled rows stayed', false, 3, '3 item(ns) removido(s) da fila'],
  ])('clearing finished uploads: %s', async (_, filtered, deleted, text) => {
    shell.handle('clear_completed_and_failed', () => deleted);
    await mount();
    if (filtered) {
      openPanel();
      fireEvent.change(screen.getByLabelText('Tipo de Mídia'), { target: { value: 'photo' } });
      await apply();
    }
    await click('Limpar Concluídos/Falhados (4)');
    expect(shell.callsOf('clear_completed_and_failed')).toEqual([{ targetId: '9101' }]);
    expect(toastsOf('success')).toEqual([text]);
  });

  it('the clear of finished uploads takes the cancelled ones with the failures, shown apart', async () => {
    stats = [6, 1, 0, 1, 4, 12288, 2048, 0, 2048, 8192, 1, 2048];
    shell.handle('clear_completed_and_failed', () => 5);
    await mount();
    expect(screen.getByText('Cancelados')).toBeTruthy();
    await click('Limpar Concluídos/Falhados (5)');
    expect(shell.callsOf('clear_completed_and_failed')).toEqual([{ targetId: '9101' }]);
    expect(toastsOf('success')).toEqual(['5 item(ns) removido(s) da fila (1 concluídos, 3 falhados, 1 cancelados)']);
  });

  it('a tab opened empty follows the counters: the rows appear once they move, and a row that starts sending is shown so', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    rows = [];
    stats = [0, 0, 0, 0, 0, 0, 0, 0, 0, 0];
    await mount();
    expect(screen.getByText('Fila vazia')).toBeTruthy();
    const tables = () => shell.callsOf('query_uploads_paginated').length;
    await act(async () => void vi.advanceTimersByTime(3000));
    expect(tables()).toBe(1);

    rows = [row(1, 'pending'), row(2, 'pending')];
    stats = [2, 2, 0, 0, 0, 4096, 4096, 0, 0, 0];
    await act(async () => void vi.advanceTimersByTime(1000));
    await flush();
    expect(tables()).toBe(2);
    expect(screen.getAllByText('PENDENTE')).toHaveLength(2);

    rows = [row(1, 'uploading'), row(2, 'pending')];
    stats = [2, 1, 1, 0, 0, 4096, 2048, 2048, 0, 0];
    await act(async () => void vi.advanceTimersByTime(1000));
    await flush();
    expect(tables()).toBe(3);
    expect(screen.getAllByText('PENDENTE')).toHaveLength(1);
  });

  it('a queue of only cancelled uploads is not empty; an empty one says so', async () => {
    rows = [row(1, 'cancelled')];
    stats = [1, 0, 0, 0, 1, 2048, 0, 0, 0, 2048];
    await mount();
    expect(screen.getByText('CANCELADO')).toBeTruthy();
    expect(screen.queryByText('Fila vazia')).toBeNull();
    expect(screen.getByRole('button', { name: 'Limpar Concluídos/Falhados (1)' })).toBeTruthy();
  });

  it('ten cancels count as cancelled, never as failures', async () => {
    rows = Array.from({ length: 10 }, (_, i) => row(i + 1, 'cancelled'));
    // the back end's failed group holds the cancelled rows; the last two figures are them alone
    stats = [10, 0, 0, 0, 10, 20480, 0, 0, 0, 20480, 10, 20480];
    await mount();
    const card = (name: RegExp) => within(screen.getByRole('button', { name })).getAllByText(/^\d+$/)[0].textContent;
    expect([card(/Total/), card(/Falhas/), card(/Cancelados/)]).toEqual(['10', '0', '10']);
    expect(screen.getAllByText('CANCELADO')).toHaveLength(10);
    // The clear of finished uploads takes them with the failures.
    expect(screen.getByRole('button', { name: 'Limpar Concluídos/Falhados (10)' })).toBeTruthy();
  });

  it('shows "Fila vazia" when nothing is queued and no filter is set', async () => {
    rows = [];
    stats = [0, 0, 0, 0, 0, 0, 0, 0, 0, 0];
    await mount();
    expect(screen.getByText('Fila vazia')).toBeTruthy();
    expect(screen.getByText('Nenhum arquivo na fila de upload para este álbum/evento.')).toBeTruthy();
  });

  it('a failed table load keeps the counters and shows the error row', async () => {
    shell.handle('query_uploads_paginated', () => Promise.reject('Database não inicializado. Faça login primeiro.'));
    await mount();
    expect(screen.getByText('Erro ao carregar: Database não inicializado. Faça login primeiro.')).toBeTruthy();
    expect(within(screen.getByRole('button', { name: /Falhas/ })).getByText('3')).toBeTruthy();
  });

  it('a row shows its folder, attempts and the error without technical details when both texts agree', async () => {
    rows = [
      row(1, 'failed', { subfolder: ' ', retries: 3, error: 'Arquivo não encontrado', error_user_message: 'Arquivo não encontrado' }),
      row(2, 'failed', { subfolder: 'Cerimônia', monitoring_id: 4, error: 'HTTP 400', error_user_message: 'Falha no envio', error_kind: 'unknown' }),
    ];
    await mount();
    const [, first, second] = screen.getAllByRole('row');
    expect(within(first).getByText('Raiz')).toBeTruthy();
    expect(within(first).getByText('3x')).toBeTruthy();
    expect(within(first).queryByText('Detalhes técnicos')).toBeNull();
    expect(within(first).getAllByRole('cell')[6].textContent).toBe('Up. Manual');
    expect(within(second).getAllByRole('cell')[6].textContent).toBe('Monitoramento');
    expect(within(second).getByText('Detalhes técnicos')).toBeTruthy();
    expect(within(second).getAllByRole('cell')[7].textContent).toBe('-');
  });
});

describe('recurrent issue banner', { timeout: 20_000 }, () => {
  const failures = (kind: string | null, n: number, status = 'failed') =>
    Array.from({ length: n }, (_, i) => row(i, status, { error_kind: kind }));

  it.each([
    ['10 network and 12 permission', [...failures('network', 10), ...failures('permission_denied', 12)], { kind: 'network', count: 10 }],
    ['9 network and 10 unknown', [...failures('network', 9), ...failures('unknown', 10)], null],
    ['10 permission denied', failures('permission_denied', 10), { kind: 'local', count: 10 }],
    ['9 network and 9 local', [...failures('network', 9), ...failures('local_file_missing', 9)], null],
    ['10 without a kind', failures(null, 10), null],
    ['10 cancelled network', failures('network', 10, 'cancelled'), null],
    ['10 s3 failures', failures('s3_upload', 10), null],
  ])('%s', (_, onScreen, issue) => {
    expect(getRecurrentQueueIssue(onScreen)).toEqual(issue);
  });

  it('the local banner resets only after the webview confirmation', async () => {
    useAuthStore.setState({ user: { id: 7, nome: 'Ana', email: '', created_at: '', updated_at: '' } as never, isAuthenticated: true });
    rows = failures('permission_denied', 10);
    stats = [10, 0, 0, 0, 10, 0, 0, 0, 0, 0];
    shell.handle('reset_database_command', () => Promise.reject(''));
    const answers = [false, true];
    const confirm = vi.fn(() => answers.shift() ?? false);
    await mount(confirm);
    expect(screen.getByText('O uploader está encontrando erros locais recorrentes')).toBeTruthy();
    await click('Resetar dados locais');
    expect(shell.callsOf('reset_database_command')).toEqual([]);
    await click('Resetar dados locais');
    expect(confirm).toHaveBeenLastCalledWith(expect.stringContaining('Isso vai apagar todos os dados locais'));
    expect(shell.callsOf('reset_database_command')).toEqual([{ userId: '7' }]);
    expect(toastsOf('error')).toEqual(['Erro ao limpar dados: erro desconhecido']);
  });

  it('a refusal of the service shows neither the local banner nor the reset, and names the service\'s reason', async () => {
    rows = failures('unknown', 13).map((r) => ({
      ...r,
      error: 'HTTP 400 Bad Request | target_id=5102 url=http://svc/api/up/salvar-foto | {"success":false,"message":"Arquivo recusado"}',
      error_user_message: 'Arquivo recusado',
    }));
    stats = [13, 0, 0, 0, 13, 0, 0, 0, 0, 0];
    await mount();
    expect(screen.getAllByText('Arquivo recusado').length).toBeGreaterThan(0);
    expect(screen.queryByText('O uploader está encontrando erros locais recorrentes')).toBeNull();
    expect(screen.queryByRole('button', { name: 'Resetar dados locais' })).toBeNull();
  });

  it('the network banner names the count of connection failures', async () => {
    rows = failures('network', 11);
    await mount();
    expect(screen.getByText('Sua conexão com a internet está instável')).toBeTruthy();
    expect(screen.getByText(/^11 uploads falharam por conexão/)).toBeTruthy();
  });

  it.each([
    [{ deletedCount: 5, completedCount: 2, failedCount: 3, hasActiveFilters: false }, '5 item(ns) removido(s) da fila (2 concluídos, 3 falhados)'],
    [{ deletedCount: 5, completedCount: 2, failedCount: 3, hasActiveFilters: true }, '5 item(ns) removido(s) da fila'],
  ])('clear text %j', (summary, text) => {
    expect(buildClearCompletedToastMessage(summary)).toBe(text);
  });
});
