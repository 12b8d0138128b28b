import { act, fireEvent, render, screen } from '@testing-library/react';
import { MemoryRouter, Route, Routes, useLocation } from 'react-router-dom';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import i18n from '@/i18n';
import { setTransport } from '@/lib/shell';
import { deferred } from '../support/deferred';
import { createFakeShell, type FakeShell } from '../support/fakeShell';
import { Monitorings, MONITORINGS_POLL_MS, type Monitoring } from '@/pages/monitorings/Monitorings';
import { useMonitorStore } from '@/store/monitorStore';
import { createInitialTargetState } from '@/types/monitor';

const toasts = vi.hoisted(() => ({ success: vi.fn(), error: vi.fn() }));
vi.mock('sonner', () => ({ toast: toasts }));

const row = (over: Partial<Monitoring>): Monitoring => ({
  id: 1,
  target_id: 'a1',
  target_type: 'album',
  target_name: 'Casamento',
  folder_path: '/fotos/casamento',
  include_subdirs: true,
  status: 'active',
  total_files_discovered: 12,
  total_files_uploaded: 3,
  ...over,
});

function Where() {
  return <span data-testid="where">{useLocation().pathname}</span>;
}

let shell: FakeShell;
let stored: Monitoring[];

async function mount() {
  render(
    <MemoryRouter initialEntries={['/monitorings']} future={{ v7_startTransition: true, v7_relativeSplatPath: true }}>
      <Routes>
        <Route path="/monitorings" element={<Monitorings />} />
        <Route path="*" element={<Where />} />
      </Routes>
    </MemoryRouter>,
  );
  await act(async () => {});
}

beforeEach(async () => {
  await i18n.changeLanguage('pt');
  vi.useFakeTimers({ shouldAdvanceTime: true });
  toasts.success.mockReset();
  toasts.error.mockReset();
  stored = [];
  useMonitorStore.setState({ activeTargets: new Map(), isStarting: {} });
  shell = createFakeShell({ get_all_monitorings: () => stored });
  setTransport(shell);
});
afterEach(() => vi.useRealTimers());

describe('monitorings page', () => {
  it('shows the empty panel after the first load and its button opens the album list', async () => {
    await mount();
    expect(screen.getByText('Nenhum monitoramento configurado')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Ir para Álbuns' }));
    expect(screen.getByTestId('where').textContent).toBe('/albums');
  });

  it('polls every 2 s and reloads when the window regains focus', async () => {
    await mount();
    const loads = () => shell.callsOf('get_all_monitorings').length;
    expect(loads()).toBe(1);
    await act(async () => void vi.advanceTimersByTime(MONITORINGS_POLL_MS));
    expect(loads()).toBe(2);
    await act(async () => void window.dispatchEvent(new Event('focus')));
    expect(loads()).toBe(3);
  });

  it('shows only the newest read: an older one that answers later or first is dropped, and each failure is reported', async () => {
    await mount();
    const reads = [deferred<Monitoring[]>(), deferred<Monitoring[]>(), deferred<Monitoring[]>()];
    const pending = [...reads];
    shell.handle('get_all_monitorings', () => pending.shift()?.promise);
    await act(async () => void vi.advanceTimersByTime(MONITORINGS_POLL_MS));
    await act(async () => void window.dispatchEvent(new Event('focus')));
    expect(pending).toHaveLength(1);
    await act(async () => reads[0].resolve([row({ target_name: 'Antigo' })]));
    expect(screen.queryByText('Antigo')).toBeNull();
    await act(async () => reads[1].resolve([row({ target_name: 'Festa' })]));
    expect(screen.getByText('Festa')).toBeTruthy();

    await act(async () => void window.dispatchEvent(new Event('focus')));
    await act(async () => reads[2].reject('sem banco'));
    expect(toasts.error).toHaveBeenCalledWith('sem banco');
    expect(screen.getByText('Festa')).toBeTruthy();
  });

  it('stops with the bare target id, then reloads and shows the row stopped, here and in the monitor store', async () => {
    stored = [row({})];
    const watching = { ...createInitialTargetState({ type: 'album', id: 'a1', title: 'Casamento' }), status: 'active' as const, scanKey: 'a1', phase: 'watching' as const };
    useMonitorStore.setState({ activeTargets: new Map([['album:a1', watching]]) });
    shell.handle('stop_monitor', () => null);
    shell.handle('update_monitor_status', (args) => {
      stored = [row({ status: args.status as Monitoring['status'] })];
      return null;
    });
    await mount();
    expect(screen.getByText('🟢 Ativo')).toBeTruthy();
    await act(async () => void fireEvent.click(screen.getByRole('button', { name: 'Parar monitoramento' })));
    expect(shell.callsOf('stop_monitor')).toEqual([{ targetId: 'a1' }]);
    expect(shell.callsOf('update_monitor_status')).toEqual([{ id: 'a1', status: 'stopped', lastError: null }]);
    expect(toasts.success).toHaveBeenCalledWith('Monitoramento parado');
    expect(screen.getByText('⚪ Parado')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Parar monitoramento' })).toBeNull();
    // The album's page shows it stopped too; the store sent nothing of its own.
    expect(useMonitorStore.getState().getTargetState('album:a1')).toMatchObject({ status: 'stopped', scanKey: null, phase: 'idle' });
    expect(shell.callsOf('stop_monitor')).toHaveLength(1);
    expect(shell.callsOf('update_monitor_status')).toHaveLength(1);
  });

  it('a paused row shows stopped and no stop button, and is removed without a confirmation', async () => {
    stored = [row({ status: 'paused', include_subdirs: false, target_type: 'evento', target_id: 'e9', target_name: 'Festa' })];
    const paused = { ...createInitialTargetState({ type: 'evento', id: 'e9', title: 'Festa' }), status: 'paused' as const };
    useMonitorStore.setState({ activeTargets: new Map([['evento:e9', paused]]) });
    shell.handle('delete_monitoring_by_target', () => {
      stored = [];
      return null;
    });
    await mount();
    expect(screen.getByText('⚪ Parado')).toBeTruthy();
    expect(screen.getByText('✗ Apenas raiz')).toBeTruthy();
    expect(screen.getByText('Evento')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Parar monitoramento' })).toBeNull();
    await act(async () => void fireEvent.click(screen.getByRole('button', { name: 'Remover monitoramento permanentemente' })));
    expect(shell.callsOf('delete_monitoring_by_target')).toEqual([{ targetId: 'e9', targetType: 'evento' }]);
    expect(toasts.success).toHaveBeenCalledWith('Monitoramento de "Festa" removido');
    expect(screen.getByText('Nenhum monitoramento configurado')).toBeTruthy();
    expect(useMonitorStore.getState().getTargetState('evento:e9')).toBeUndefined();
  });

  it('a failed stop reports the failure and no success, and details open the target page', async () => {
    stored = [row({})];
    shell.handle('stop_monitor', () => {
      throw 'falhou';
    });
    await mount();
    await act(async () => void fireEvent.click(screen.getByRole('button', { name: 'Parar monitoramento' })));
    expect(toasts.error).toHaveBeenCalledWith('falhou');
    expect(toasts.success).not.toHaveBeenCalled();
    expect(shell.callsOf('update_monitor_status')).toEqual([]);
    fireEvent.click(screen.getByRole('button', { name: 'Ver detalhes' }));
    expect(screen.getByTestId('where').textContent).toBe('/upload/album/a1');
  });
});
