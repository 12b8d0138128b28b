import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import i18n from '@/i18n';
import { setTransport } from '@/lib/shell';
import { createFakeShell, type FakeHandler } from '../support/fakeShell';
import { NotificationCenterView } from '@/pages/notifications/NotificationCenterView';
import type { NotificationCenterStore } from '@/pages/notifications/NotificationRow';
import type { ShownNotification } from '@/pages/notifications/notificationView';

const toasts = vi.hoisted(() => ({ success: vi.fn(), error: vi.fn() }));
vi.mock('sonner', () => ({ toast: toasts }));

let seq = 0;
const note = (type: string, over: Partial<Omit<ShownNotification, 'data'>> & { data?: Partial<ShownNotification['data']> } = {}): ShownNotification => ({
  id: over.id ?? `n${++seq}`,
  type,
  target_id: over.target_id === undefined ? 't1' : over.target_id,
  read_at: over.read_at ?? null,
  created_at: over.created_at ?? '2026-12-10 12:00:00',
  data: { title: 'stored title', message: 'stored message', count: 1, target_name: 'Casamento Ana', ...over.data },
});

function storeOf(notifications: ShownNotification[], over: Partial<NotificationCenterStore> = {}): NotificationCenterStore {
  return {
    notifications,
    unreadCount: notifications.filter((n) => !n.read_at).length,
    isLoading: false,
    showHidden: false,
    markAsRead: vi.fn(async () => {}),
    markAllAsRead: vi.fn(async () => {}),
    clearAll: vi.fn(async () => true),
    setShowHidden: vi.fn(async () => {}),
    getFilesByStatus: vi.fn(async () => []),
    getFileChecksumInfoByPath: vi.fn(async () => null),
    getDuplicateLocations: vi.fn(async () => []),
    ...over,
  };
}

function shell(handlers: Record<string, FakeHandler> = {}) {
  const fake = createFakeShell(handlers);
  setTransport(fake);
  return fake;
}

const rows = () => screen.queryAllByRole('button').filter((b) => b.hasAttribute('data-notification-id'));
const rowIds = () => rows().map((r) => r.getAttribute('data-notification-id'));

beforeEach(async () => {
  await i18n.changeLanguage('pt');
  toasts.success.mockReset();
  toasts.error.mockReset();
});

describe('notification center', () => {
  it('filters by chips with whole-list counts, and by unread', () => {
    shell();
    const list = [
      note('error', { id: 'e1' }),
      note('invalid', { id: 'i1', read_at: '2026-12-10 13:00:00' }),
      note('completed', { id: 'c1' }),
      note('completed', { id: 'c2' }),
    ];
    render(<NotificationCenterView store={storeOf(list)} />);
    fireEvent.click(screen.getByRole('button', { name: /Erros \(1\)/ }));
    fireEvent.click(screen.getByRole('button', { name: /Inválidos \(1\)/ }));
    expect(rowIds()).toEqual(['e1', 'i1']);
    expect(screen.getByRole('button', { name: /Concluídos \(2\)/ })).toBeTruthy();
    expect(screen.getByText(/2 de 4 exibidas/)).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Apenas Não Lidas' }));
    expect(rowIds()).toEqual(['e1']);
    fireEvent.click(screen.getByRole('button', { name: 'Limpar (2)' }));
    expect(rowIds()).toEqual(['e1', 'c1', 'c2']);
  });

  it('counts the remaining names against three in the list and two in a group', () => {
    shell();
    const list = [note('completed', { id: 'a', data: { count: 5, preview: ['a.jpg', 'b.jpg', 'c.jpg'] } }), note('error', { id: 'b', target_id: null, data: { target_name: '' } })];
    render(<NotificationCenterView store={storeOf(list)} />);
    expect(screen.getByText(/a\.jpg, b\.jpg, c\.jpg e mais 2/)).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Agrupar' }));
    const groups = screen.getAllByRole('button', { expanded: false });
    expect(groups.map((g) => g.textContent)).toEqual([
      expect.stringContaining('Casamento Ana'),
      expect.stringContaining('Sem álbum/evento'),
    ]);
    expect(rows()).toHaveLength(0);
    fireEvent.click(groups[0]);
    expect(screen.getByText('a.jpg, b.jpg e mais 3')).toBeTruthy();
  });

  it('rebuilt texts follow a change of language while the list is shown', async () => {
    shell();
    render(<NotificationCenterView store={storeOf([note('completed', { id: 'a', data: { count: 3 } })])} />);
    expect(screen.getAllByText(/3 arquivos enviados/).length).toBeGreaterThan(0);
    await act(() => i18n.changeLanguage('en'));
    expect(screen.queryAllByText(/3 arquivos enviados/)).toHaveLength(0);
    expect(screen.getAllByText(/3 files uploaded/).length).toBeGreaterThan(0);
  });

  it('in English filters on the rebuilt texts and never calls the search command', async () => {
    const fake = shell();
    await i18n.changeLanguage('en');
    render(<NotificationCenterView store={storeOf([note('completed', { id: 'a', data: { count: 3 } }), note('error', { id: 'b' })])} />);
    fireEvent.change(screen.getByRole('textbox'), { target: { value: 'files uploaded' } });
    expect(rowIds()).toEqual(['a']);
    await new Promise((r) => setTimeout(r, 400));
    expect(fake.callsOf('search_notifications')).toHaveLength(0);
  });

  it('in Portuguese searches after the pause, drops a late answer and falls back to the local filter on failure', async () => {
    const answers: Record<string, (rows: unknown) => void> = {};
    const fake = shell({
      search_notifications: (args) =>
        new Promise((resolve, reject) => {
          const query = String(args.query);
          if (query.includes('"')) reject('fts5: syntax error near ""');
          else answers[query] = resolve;
        }),
    });
    const stored = [note('completed', { id: 'a' }), note('error', { id: 'b', data: { files: [{ name: 'IMG"1.jpg', size: 1, path: '/x' }] } })];
    render(<NotificationCenterView store={storeOf(stored)} />);
    const field = screen.getByRole('textbox');
    fireEvent.change(field, { target: { value: 'casa' } });
    await waitFor(() => expect(fake.callsOf('search_notifications')).toEqual([{ query: 'casa', limit: 100 }]));
    fireEvent.change(field, { target: { value: 'casamento' } });
    await waitFor(() => expect(answers.casamento).toBeTruthy());
    const hit = { ...note('error', { id: 'hit' }), data: JSON.stringify({ title: 't', message: 'm', count: 1, target_name: 'X' }) };
    await act(async () => answers.casa([{ ...hit, id: 'late' }]));
    expect(screen.queryByText(/busca FTS5/)).toBeNull();
    await act(async () => answers.casamento([hit]));
    expect(screen.getByText('1 resultado(s) encontrado(s) (busca FTS5)')).toBeTruthy();
    expect(rowIds()).toEqual(['hit']);

    fireEvent.change(field, { target: { value: 'IMG"1' } });
    await waitFor(() => expect(fake.callsOf('search_notifications')).toHaveLength(3));
    await waitFor(() => expect(rowIds()).toEqual(['b']));
    expect(screen.queryByText(/busca FTS5/)).toBeNull();
    expect(toasts.error).not.toHaveBeenCalled();
  });

  it('clears all after the confirmation, and shows the failure text when it fails', async () => {
    const fake = shell({ 'plugin:dialog|ask': () => true });
    const clearAll = vi.fn().mockResolvedValueOnce(true).mockRejectedValueOnce(new Error('database is locked'));
    render(<NotificationCenterView store={storeOf([note('error')], { clearAll })} />);
    fireEvent.click(screen.getByRole('button', { name: 'Limpar Tudo' }));
    await waitFor(() => expect(toasts.success).toHaveBeenCalledWith('Notificações removidas com sucesso'));
    expect(fake.callsOf('plugin:dialog|ask')[0]).toMatchObject({
      title: 'Limpar Notificações', kind: 'warning', okLabel: 'Sim, Limpar', message: 'Tem certeza que deseja limpar todas as notificações?',
    });
    fireEvent.click(screen.getByRole('button', { name: 'Limpar Tudo' }));
    await waitFor(() => expect(toasts.error).toHaveBeenCalledWith('database is locked'));
  });

  it('shows the empty card only when the database holds no notification at all', async () => {
    const fake = shell({ get_notifications: () => [] });
    const reloadAt = vi.fn();
    render(<NotificationCenterView store={storeOf([])} reloadAt={reloadAt} />);
    fireEvent.click(await screen.findByRole('button', { name: 'Configurar Monitoramento' }));
    expect(reloadAt).toHaveBeenCalledWith('/monitorings');
    expect(screen.queryByText('Notificações')).toBeNull();
    expect(fake.callsOf('get_notifications')).toEqual([{ limit: 1, onlyUnread: false }]);
  });

  it('a history that is all read keeps its card and the kinds toggle that lists it', async () => {
    shell({ get_notifications: () => [{ id: 'r1', type: 'completed', data: '{}', target_id: 't1', read_at: '2026-12-10 12:00:00', created_at: '2026-12-10 12:00:00' }] });
    const store = storeOf([]);
    render(<NotificationCenterView store={store} />);
    fireEvent.click(await screen.findByRole('button', { name: 'Habilitadas' }));
    expect(store.setShowHidden).toHaveBeenCalledWith(true);
    expect(screen.queryByText('Nenhuma notificação')).toBeNull();
  });
});

describe('notification details', () => {
  it('opens ignored files by their message and lists them, without marking read', async () => {
    shell();
    const store = storeOf([
      note('error', { id: 'x', data: { message: 'Arquivo ignorado: já existe', files: [{ name: 'a.jpg', size: 1536, path: '/f/a.jpg' }] } }),
    ]);
    render(<NotificationCenterView store={store} />);
    fireEvent.keyDown(rows()[0], { key: 'Enter' });
    const dialog = await screen.findByRole('dialog');
    expect(within(dialog).getByText('Arquivos Ignorados')).toBeTruthy();
    expect(within(dialog).getByText('Arquivos (1):')).toBeTruthy();
    expect(within(dialog).getByText('1.5 KB')).toBeTruthy();
    expect(store.markAsRead).not.toHaveBeenCalled();
  });

  it('looks up a duplicate without a path by its name only, and shows its places', async () => {
    shell();
    const getDuplicateLocations = vi.fn(async () => [
      { target_id: 't9', target_name: null, target_type: 'evento', location: 'server' },
      { target_id: 't1', target_name: 'Casamento Ana', target_type: null, location: 'local_queue' },
    ]);
    const store = storeOf([note('duplicate', { data: { files: [{ name: 'dup.jpg', size: 0, path: '' }] } })], { getDuplicateLocations });
    render(<NotificationCenterView store={store} />);
    fireEvent.click(rows()[0]);
    const dialog = await screen.findByRole('dialog');
    await within(dialog).findByText('t9');
    expect(store.getFileChecksumInfoByPath).not.toHaveBeenCalled();
    expect(getDuplicateLocations).toHaveBeenCalledWith('dup.jpg', null);
    expect(within(dialog).getByText('Já está no servidor • Evento')).toBeTruthy();
    expect(within(dialog).getByText('Na fila de upload')).toBeTruthy();
    expect(within(dialog).getByText('0 B')).toBeTruthy();
  });

  it('lists the invalid files of the target with their total', async () => {
    shell();
    const getFilesByStatus = vi.fn(async () => [
      { file_id: 1, file_path: '/f/a.psd', file_name: 'a.psd', file_extension: 'psd', file_size: 1024 },
      { file_id: 2, file_path: '/f/LEIAME', file_name: 'LEIAME', file_extension: null, file_size: 512 },
      { file_id: 3, file_path: '/f/capa.png', file_name: 'capa.png', file_extension: '', file_size: 2048 },
    ]);
    render(<NotificationCenterView store={storeOf([note('invalid', { target_id: 't1' })], { getFilesByStatus })} />);
    fireEvent.click(rows()[0]);
    const dialog = await screen.findByRole('dialog');
    await within(dialog).findByText('3 arquivo(s) com extensão não suportada');
    expect(getFilesByStatus).toHaveBeenCalledWith('t1', 'invalid_extension', 100);
    expect(within(dialog).getByText('Total: 3.5 KB')).toBeTruthy();
    expect(within(dialog).getByText('.png • 2 KB')).toBeTruthy();
    expect(within(dialog).getByText('Sem extensão • 512 B')).toBeTruthy();
    expect(within(dialog).getByText('.psd • 1 KB')).toBeTruthy();
  });
});
