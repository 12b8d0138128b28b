import { QueryClient } from '@tanstack/react-query';
import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import i18n from '@/i18n';
import { setTransport } from '@/lib/shell';
import { createFakeShell, type FakeShell } from '../support/fakeShell';
import type { ListTarget } from '@/pages/targetList/MediaTable';
import { shortenPath } from '@/pages/targetList/pathDisplay';
import { AlbumTable, EventoTable, TARGET_COUNTS_POLL_MS } from '@/pages/targetList/targetTables';
import { mountTargetTable } from '../support/targetTable';

const toasts = vi.hoisted(() => ({ success: vi.fn(), error: vi.fn() }));
vi.mock('sonner', () => ({ toast: toasts }));

const album = (over: Partial<ListTarget>): ListTarget => ({ id: 'a1', title: 'Casamento', status: 1, status_desc: 'online', ...over });

let shell: FakeShell;
let client: QueryClient;
const onRowClick = vi.fn();

const mount = (data: ListTarget[], Table = AlbumTable) => mountTargetTable(data, { Table, client, onRowClick });

beforeEach(async () => {
  await i18n.changeLanguage('pt');
  vi.useFakeTimers({ shouldAdvanceTime: true });
  Object.values(toasts).forEach((f) => f.mockReset());
  onRowClick.mockReset();
  client = new QueryClient();
  shell = createFakeShell({
    get_targets_stats: (args) => (args.targetIds as string[]).filter((id) => id !== 'a2').map((id) => ({ target_id: id, discovered: 7, uploaded: 3 })),
  });
  setTransport(shell);
});

describe('album and event tables', () => {
  it('asks the counts of the page at once and every 10 s, with "-" for a target without counts', async () => {
    await mount([album({}), album({ id: 'a2', title: 'Batizado' })]);
    expect(shell.callsOf('get_targets_stats')).toEqual([{ targetIds: ['a1', 'a2'] }]);
    const cells = (name: string) => within(screen.getByText(name).closest('tr') as HTMLElement).getAllByRole('cell').map((c) => c.textContent);
    expect(cells('Casamento').slice(3, 5)).toEqual(['7', '3']);
    expect(cells('Batizado').slice(3, 5)).toEqual(['-', '-']);
    await act(async () => void vi.advanceTimersByTime(TARGET_COUNTS_POLL_MS));
    expect(shell.callsOf('get_targets_stats')).toHaveLength(2);
  });

  it.each([
    ['pt', ['100.000', '2.500']],
    ['en', ['100,000', '2,500']],
  ])('in %s the counts are grouped as the language writes them', async (lang, texts) => {
    await i18n.changeLanguage(lang);
    shell.handle('get_targets_stats', () => [{ target_id: 'a1', discovered: 100_000, uploaded: 2500 }]);
    await mount([album({})]);
    const cells = within(screen.getByText('Casamento').closest('tr') as HTMLElement).getAllByRole('cell').map((c) => c.textContent);
    await waitFor(() => expect(within(screen.getByText('Casamento').closest('tr') as HTMLElement).getAllByRole('cell')[3].textContent).toBe(texts[0]));
    expect(cells.length).toBeGreaterThan(4);
    expect(within(screen.getByText('Casamento').closest('tr') as HTMLElement).getAllByRole('cell')[4].textContent).toBe(texts[1]);
  });

  it('a long title is cut to its column and shows whole on hover', async () => {
    const long = 'Casamento de Ana Beatriz e Pedro Henrique na Fazenda Santa Clara - 2026';
    await mount([album({ title: long })]);
    expect(screen.getByText(long).getAttribute('title')).toBe(long);
    expect(screen.getByText(long).className).toContain('truncate');
  });

  it('an empty page shows its empty text and asks no counts', async () => {
    await mount([], EventoTable);
    expect(screen.getByText('Nenhum evento encontrado')).toBeTruthy();
    expect(shell.callsOf('get_targets_stats')).toEqual([]);
  });

  it.each<[number, string, string, boolean]>([
    [1, 'Rascunho', 'Rascunho', true],
    [1, 'ATIVO', 'Publicado', true],
    [0, 'INATIVO', 'Offline', false],
  ])('status %i with "%s" reads "%s"', async (status, desc, text, green) => {
    await mount([album({ status, status_desc: desc })]);
    const pill = screen.getByText(text);
    expect(pill.className.includes('bg-green-100')).toBe(green);
  });

  it('a denied target is dimmed with the lock pill and its open button disabled; flags left out allow it', async () => {
    await mount([album({ is_owner: false, is_admin: false, is_subscribed: false }), album({ id: 'a2', title: 'Livre' })]);
    const denied = screen.getByText('Casamento').closest('tr') as HTMLElement;
    expect(denied.className).toContain('opacity-60');
    expect(within(denied).getByText('Acesso bloqueado')).toBeTruthy();
    expect((within(denied).getByRole('button', { name: 'Ver detalhes' }) as HTMLButtonElement).disabled).toBe(true);
    const allowed = screen.getByText('Livre').closest('tr') as HTMLElement;
    expect(allowed.className).not.toContain('opacity-60');
    expect(within(allowed).queryByText('Acesso bloqueado')).toBeNull();
  });

  it('cloning toasts the clone title and reloads the album lists; a click outside the menu only closes it', async () => {
    shell.handle('clone_album', () => ({ id: 'c1', title: 'Casamento (cópia)', slug: 's', categoria: 0 }));
    const invalidate = vi.spyOn(client, 'invalidateQueries');
    await mount([album({})]);
    fireEvent.click(screen.getByRole('button', { name: 'Mais opções' }));
    fireEvent.click(screen.getByText('Casamento'));
    expect(onRowClick).not.toHaveBeenCalled();
    expect(screen.queryByRole('menu')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Mais opções' }));
    await act(async () => void fireEvent.click(screen.getByRole('menuitem', { name: 'Clonar Álbum' })));
    expect(shell.callsOf('clone_album')).toEqual([{ albumId: 'a1' }]);
    expect(toasts.success).toHaveBeenCalledWith('Álbum clonado com sucesso', { description: 'Casamento (cópia)' });
    expect(invalidate).toHaveBeenCalledWith({ queryKey: ['albums'] });
    expect(onRowClick).not.toHaveBeenCalled();
  });

  it('a failed clone shows its error and reloads nothing', async () => {
    shell.handle('clone_evento', () => {
      throw 'sem permissão';
    });
    const invalidate = vi.spyOn(client, 'invalidateQueries');
    await mount([album({ id: 'e1', data_inicio: { default: 'não é data' } })], EventoTable);
    expect(within(screen.getByText('Casamento').closest('tr') as HTMLElement).getAllByRole('cell')[1].textContent).toBe('-');
    fireEvent.click(screen.getByRole('button', { name: 'Mais opções' }));
    await act(async () => void fireEvent.click(screen.getByRole('menuitem', { name: 'Clonar Evento' })));
    expect(toasts.error).toHaveBeenCalledWith('Erro ao clonar evento', { description: 'sem permissão' });
    expect(invalidate).not.toHaveBeenCalled();
  });
});

describe('folder paths', () => {
  it.each([
    ['/a/b', '/a/b'],
    [`/${'x'.repeat(39)}`, `/${'x'.repeat(39)}`],
    [`/${'y'.repeat(40)}`, `...${'y'.repeat(40)}`],
  ])('%s is shown as %s', (path, shown) => expect(shortenPath(path)).toBe(shown));
});
