import { act, cleanup, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { getFileManagerName } from '@/pages/target/monitor/getFileManagerName';
import { folderCell } from '@/pages/target/monitor/monitoringModes';
import { clearAutoFolderCache } from '@/hooks/useAutoFolder';
import { syncPercent } from '@/pages/target/MonitoringTab';
import { useAuthStore } from '@/store/authStore';
import { resetMonitorStore, useMonitorStore } from '@/store/monitorStore';
import type { MonitoringStateItem } from '@/types/monitor';
import { shownToasts, toastsOf } from '../support/toasts';
import { album, mountTarget, targetService, targetShell } from './targetSupport';
import { resetApiState } from '../support/freshPage';

vi.mock('sonner', async () => (await import('../support/toasts')).toastModule());

const stored = (over: Partial<MonitoringStateItem> = {}): MonitoringStateItem => ({
  target_id: 'a1',
  target_type: 'album',
  target_name: 'Casamento Ana e Pedro',
  folder_id: null,
  watch_path: '/fotos/casamento',
  watch_subdirs: true,
  status: 'stopped',
  requires_reauthorization: false,
  access_bookmark_stale: false,
  ...over,
});

const backendStats = (over: Record<string, number> = {}) => ({
  files_discovered: 0,
  files_ignored: 0,
  files_enqueued: 0,
  files_sending: 0,
  files_uploaded: 0,
  files_failed: 0,
  files_preparing: 0,
  ...over,
});

const page = (items: unknown[] = [], extra: Record<string, number> = {}) => ({ items, total: items.length, page: 1, per_page: 50, total_pages: items.length ? 1 : 0, ...extra });

beforeEach(() => {
  resetApiState();
  resetMonitorStore();
  clearAutoFolderCache();
  shownToasts.length = 0;
  useAuthStore.setState({ user: { id: 7, nome: 'Ana', email: '' } as never, isAuthenticated: true });
  vi.useFakeTimers({ shouldAdvanceTime: true });
});
afterEach(() => vi.useRealTimers());

async function openTab(extra: Parameters<typeof targetShell>[0] = {}) {
  const shell = targetShell({
    get_other_active_uploads_stats: () => ({ pending: 0, uploading: 0 }),
    query_monitoring_files_paginated: () => page(),
    ...extra,
  });
  targetService(album());
  mountTarget('/upload/album/a1');
  await screen.findByRole('heading', { name: 'Casamento Ana e Pedro' });
  return shell;
}

describe('helpers', () => {
  it.each([
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)', 'Finder'],
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64)', 'Explorer'],
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15', 'gerenciador de arquivos'],
  ])('the file manager of %s is %s', (agent, name) => expect(getFileManagerName(agent)).toBe(name));

  it.each([
    [0, 0, 0],
    [3, 4, 75],
    [5, 4, 100],
    [1, 3, 33],
  ])('%i of %i folders synced fill %i%% of the bar', (synced, total, pct) => expect(syncPercent(synced, total)).toBe(pct));

  it.each([
    ['/fotos', 'dia1/manha', 'dia1/manha', '/fotos/dia1/manha'],
    ['/fotos', '  ', null, '/fotos'],
    [null, 'dia1', 'dia1', 'dia1'],
    [null, null, null, null],
  ])('root %j and subfolder %j show %j with the tooltip %j', (root, sub, text, tooltip) =>
    expect(folderCell(root, sub)).toEqual({ text, tooltip }),
  );
});

describe('monitoring tab', () => {
  it('without a folder shows only the folder card and fetches no counters', async () => {
    const shell = await openTab();
    expect(await screen.findByText('Nenhuma pasta configurada')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Selecionar Pasta' })).toBeTruthy();
    await act(async () => void vi.advanceTimersByTime(3000));
    expect(shell.callsOf('get_monitor_stats')).toEqual([]);
    expect(screen.queryByText('Descobertos')).toBeNull();
  });

  it('a chosen folder is set with the subfolder flag and confirmed; a cancelled picker changes nothing', async () => {
    const answers: unknown[] = [null, { path: '/fotos/casamento', requires_reauthorization: false }];
    const shell = await openTab({
      select_monitoring_folder: () => answers.shift(),
      update_monitoring_config: () => null,
      get_monitor_stats: () => backendStats(),
    });
    const choose = await screen.findByRole('button', { name: 'Selecionar Pasta' });
    await act(async () => void fireEvent.click(choose));
    expect(toastsOf('success')).toEqual([]);
    await act(async () => void fireEvent.click(choose));
    expect(shell.callsOf('select_monitoring_folder')[1]).toEqual({
      targetId: 'a1',
      targetType: 'album',
      targetName: 'Casamento Ana e Pedro',
      includeSubdirs: true,
    });
    await waitFor(() => expect(toastsOf('success')).toContain('Pasta configurada: /fotos/casamento'));
    expect(useMonitorStore.getState().getTargetState('album:a1')?.config).toMatchObject({ folder: '/fotos/casamento', includeSubdirs: true });
    expect(await screen.findByText('/fotos/casamento')).toBeTruthy();
    expect(shell.callsOf('start_monitor')).toEqual([]);
  });

  it('the automatic folder fills an unconfigured target without starting it, once', async () => {
    const prefs: Record<string, string> = { auto_folder_enabled: 'true', auto_folder_path: '/fotos/auto' };
    const shell = await openTab({
      get_preference: (a) => prefs[String(a.key)] ?? null,
      validate_auto_folder: () => ({ valid: true, error: null, flags: {} }),
      update_monitoring_config: () => null,
      get_monitor_stats: () => backendStats(),
    });
    expect(await screen.findByText('/fotos/auto')).toBeTruthy();
    expect(useMonitorStore.getState().getTargetState('album:a1')?.config?.includeSubdirs).toBe(true);
    expect(shell.callsOf('start_monitor')).toEqual([]);

    act(() => useMonitorStore.setState((s) => {
      const next = new Map(s.activeTargets);
      const current = next.get('album:a1')!;
      next.set('album:a1', { ...current, config: { ...current.config!, folder: '/fotos/outra' } });
      return { activeTargets: next };
    }));
    fireEvent.mouseDown(screen.getByRole('tab', { name: 'Upload Manual' }));
    fireEvent.mouseDown(screen.getByRole('tab', { name: 'Monitoramento' }));
    expect(await screen.findByText('/fotos/outra')).toBeTruthy();
    await act(async () => {});
    expect(useMonitorStore.getState().getTargetState('album:a1')?.config?.folder).toBe('/fotos/outra');
  });

  it('a stopped target with 3 waiting files points to the queue tab', async () => {
    await openTab({ get_monitorings_states: () => [stored()], get_monitor_stats: () => backendStats({ files_discovered: 3, files_enqueued: 3 }) });
    expect(await screen.findByText('Monitoramento parado')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Ver Fila' }));
    await waitFor(() => expect(screen.getByRole('tab', { name: 'Fila' }).getAttribute('aria-selected')).toBe('true'));
  });

  it('counters of 0 leave the cards inert; "Falhados" with 2 opens the failed files', async () => {
    await openTab({ get_monitorings_states: () => [stored()], get_monitor_stats: () => backendStats() });
    const inert = await screen.findByRole('button', { name: /Falhados/ });
    expect(inert.getAttribute('aria-disabled')).toBe('true');
    fireEvent.click(inert);
    expect(screen.getByRole('heading', { name: 'Arquivos Descobertos' })).toBeTruthy();
    cleanup();
    resetMonitorStore();

    const failedRow = {
      file_id: 1,
      target_id: 'a1',
      file_name: 'IMG_9.jpg',
      file_path: '/fotos/casamento/IMG_9.jpg',
      file_size: 2048,
      media_type: 'photo',
      status: 'failed',
      subfolder: '',
      root_path: '/fotos/casamento',
      created_at: '2026-05-10 12:00:00',
    };
    const shell = await openTab({
      get_monitorings_states: () => [stored()],
      get_monitor_stats: () => backendStats({ files_discovered: 2, files_failed: 2 }),
      query_monitoring_files_paginated: (a) => ((a.params as { mode: string }).mode === 'failed' ? page([failedRow]) : page()),
    });
    const card = await screen.findByRole('button', { name: /Falhados/ });
    expect(card.getAttribute('aria-disabled')).toBe('false');
    fireEvent.click(card);
    expect(await screen.findByRole('heading', { name: 'Arquivos com Falha' })).toBeTruthy();
    const row = (await screen.findByText('IMG_9.jpg')).closest('tr')!;
    expect(within(row).getByText('Raiz')).toBeTruthy();
    expect(within(row).getByText('Falhou')).toBeTruthy();
    expect(shell.callsOf('query_monitoring_files_paginated').at(-1)).toEqual({
      params: { target_id: 'a1', mode: 'failed', page: 1, per_page: 50, order_by: 'created_at', order_dir: 'DESC' },
    });
  });

  it('an active monitoring polls every second and reloads the table when the current counter moves', async () => {
    let discovered = 1;
    const shell = await openTab({
      get_monitorings_states: () => [stored({ status: 'paused' })],
      get_monitor_stats: () => backendStats({ files_discovered: discovered }),
    });
    await screen.findByRole('heading', { name: 'Arquivos Descobertos' });
    act(() => useMonitorStore.setState((s) => {
      const next = new Map(s.activeTargets);
      next.set('album:a1', { ...next.get('album:a1')!, status: 'active', phase: 'watching' });
      return { activeTargets: next };
    }));
    const tableLoads = () => shell.callsOf('query_monitoring_files_paginated').length;
    await waitFor(() => expect(tableLoads()).toBe(1));
    await act(async () => void vi.advanceTimersByTime(1000));
    await act(async () => void vi.advanceTimersByTime(1000));
    expect(tableLoads()).toBe(1);
    discovered = 2;
    await act(async () => void vi.advanceTimersByTime(1000));
    await waitFor(() => expect(tableLoads()).toBe(2));
    expect(screen.getByRole('button', { name: 'Pausar' })).toBeTruthy();
    expect(screen.getByRole('checkbox')).toHaveProperty('disabled', true);
    expect(screen.getByText('(pause o monitoramento para alterar)')).toBeTruthy();
  });

  it('a retry that requeues nothing says so and keeps the mode; one that requeues shows the queue', async () => {
    const answers = [0, 2];
    const shell = await openTab({
      get_monitorings_states: () => [stored()],
      get_monitor_stats: () => backendStats({ files_discovered: 2, files_failed: 2 }),
      retry_failed_uploads: () => answers.shift(),
    });
    const retry = await screen.findByRole('button', { name: 'Retentar todas' });
    await act(async () => void fireEvent.click(retry));
    expect(toastsOf('info')).toContain('Nenhuma falha para retentar');
    expect(screen.getByRole('heading', { name: 'Arquivos Descobertos' })).toBeTruthy();
    await act(async () => void fireEvent.click(retry));
    expect(toastsOf('success')).toContain('2 falha(s) reenfileirada(s) no final da fila');
    expect(await screen.findByRole('heading', { name: 'Fila / Enviando' })).toBeTruthy();
    expect(shell.callsOf('retry_failed_uploads')[0]).toEqual({ params: { target_id: 'a1', monitoring_only: true } });
  });

  it('typing a search on page 4 returns the table to page 1', async () => {
    const shell = await openTab({
      get_monitorings_states: () => [stored()],
      get_monitor_stats: () => backendStats({ files_discovered: 400 }),
      query_monitoring_files_paginated: (a) => {
        const p = a.params as { page: number };
        return { ...page([{ file_id: p.page, target_id: 'a1', file_name: `f${p.page}.jpg`, file_path: '/x', file_size: 1, status: 'valid', created_at: '2026-05-10 12:00:00' }]), total: 400, page: p.page, total_pages: 8 };
      },
    });
    fireEvent.click(await screen.findByRole('button', { name: '4' }));
    expect(await screen.findByText('f4.jpg')).toBeTruthy();
    fireEvent.change(screen.getByRole('searchbox', { name: 'Buscar arquivo...' }), { target: { value: 'f' } });
    await waitFor(() => expect(shell.callsOf('query_monitoring_files_paginated').at(-1)?.params).toMatchObject({ page: 1, search: 'f' }));
  });

  it('shows the sync phase with its bar while the start syncs', async () => {
    await openTab({ get_monitorings_states: () => [stored()], get_monitor_stats: () => backendStats() });
    await screen.findByText('Descobertos');
    act(() => useMonitorStore.setState((s) => {
      const next = new Map(s.activeTargets);
      next.set('album:a1', { ...next.get('album:a1')!, phase: 'syncing', phaseMessage: null, syncProgress: { foldersTotal: 4, foldersSynced: 3, midiasSynced: 120 } });
      return { activeTargets: next, isStarting: { 'album:a1': true } };
    }));
    expect(await screen.findByText('Sincronizando dados do álbum')).toBeTruthy();
    expect(screen.getByText('120 mídias remotas')).toBeTruthy();
    expect(screen.getByRole('progressbar').getAttribute('style')).toContain('width: 75%');
    expect(screen.getByRole('button', { name: 'Iniciando...' })).toHaveProperty('disabled', true);
    expect(screen.getByText('(aguarde o início terminar para alterar)')).toBeTruthy();
  });
});
