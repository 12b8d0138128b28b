import { act, fireEvent, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { clearAutoFolderCache } from '@/hooks/useAutoFolder';
import i18n from '@/i18n';
import type { FakeShell } from '../support/fakeShell';
import type { ListTarget } from '@/pages/targetList/MediaTable';
import { useAuthStore } from '@/store/authStore';
import { initializeMonitorStore, resetMonitorStore } from '@/store/monitorStore';
import type { MonitoringStateItem } from '@/types/monitor';
import { deferred, settle } from '../support/deferred';
import { monitorCommands, storedMonitoring } from '../support/monitoring';
import { scriptShell } from '../support/scripted';
import { mountTargetTable } from '../support/targetTable';
import { toastsOf } from '../support/toasts';

vi.mock('sonner', async () => (await import('../support/toasts')).toastModule());

const AUTO = '/home/ana/Fotos/Entrada';
const LONG = '/home/ana/Fotos/Clientes 2026/Casamentos/Ana e Rui';

const stored = (over: Partial<MonitoringStateItem>) =>
  storedMonitoring({ target_id: 'a1', watch_path: LONG, ...over });

let shell: FakeShell;
const onRowClick = vi.fn();

function backEnd(states: MonitoringStateItem[], preferences: Record<string, string> = {}) {
  shell = scriptShell({
    get_targets_stats: () => [],
    get_preference: (a) => preferences[a.key as string] ?? null,
    validate_auto_folder: () => ({ valid: true, flags: { exists: true, is_directory: true, readable: true, writable: true } }),
    ...monitorCommands(states),
  });
}

const autoOn = { auto_folder_enabled: 'true', auto_folder_path: AUTO };

const mount = (data: ListTarget[] = [{ id: 'a1', title: 'Casamento' }]) => mountTargetTable(data, { onRowClick });

const cell = (title = 'Casamento') =>
  within(within(screen.getByText(title).closest('tr') as HTMLElement).getAllByRole('cell')[2]);

async function click(element: HTMLElement) {
  await act(async () => {
    fireEvent.click(element);
    await settle(40);
  });
}

beforeEach(async () => {
  await i18n.changeLanguage('pt');
  resetMonitorStore();
  clearAutoFolderCache();
  onRowClick.mockReset();
  useAuthStore.setState({ user: { id: 7, nome: 'Ana', email: 'ana@x.com' } as never, isAuthenticated: true, isLoading: false });
});

afterEach(() => useAuthStore.setState({ user: null, isAuthenticated: false }));

describe('a target without a folder', () => {
  it('offers "Configurar", which opens the target like the row when no automatic folder is set', async () => {
    backEnd([]);
    await mount();
    expect(cell().getByText('Não configurado')).toBeTruthy();
    const button = cell().getByRole('button', { name: 'Configurar' });
    expect(button.textContent).not.toContain('AUTO');
    await click(button);
    expect(onRowClick).toHaveBeenCalledTimes(1);
    expect(shell.callsOf('start_monitor')).toEqual([]);
  });

  it('with the automatic folder the button is tagged AUTO and starts monitoring in place', async () => {
    backEnd([], autoOn);
    const started = deferred<string>();
    shell.handle('start_monitor', () => started.promise);
    await mount();
    await click(cell().getByRole('button', { name: 'Configurar AUTO' }));
    expect(onRowClick).not.toHaveBeenCalled();
    expect(cell().getByText('Iniciando')).toBeTruthy();
    expect(shell.callsOf('start_monitor')).toEqual([
      expect.objectContaining({ targetId: 'a1', targetType: 'album', targetName: 'Casamento', folderPath: AUTO, includeSubdirs: true }),
    ]);
    await act(async () => {
      started.resolve('a1');
      await settle(40);
    });
    // The badge carries the tag while the folder is the automatic one.
    expect(cell().getByText('Ativo').textContent).toBe('AtivoAUTO');
    expect(cell().getByText('Entrada')).toBeTruthy();
    expect(toastsOf('success')).toContain('Monitoramento iniciado com a pasta automática.');
  });
});

describe('a target with a stored folder', () => {
  it('shows the last segment with the whole path as tooltip and the path cut to its last 40 characters', async () => {
    backEnd([stored({})], autoOn);
    await act(() => initializeMonitorStore('1'));
    await mount();
    const name = cell().getByText('Ana e Rui');
    expect(name.getAttribute('title')).toBe(LONG);
    expect(cell().getByText(`...${LONG.slice(-40)}`)).toBeTruthy();
    // Another folder than the automatic one: no tag.
    expect(cell().getByText('Parado').textContent).toBe('Parado');
  });

  it.each<[MonitoringStateItem['status'], string, string, boolean]>([
    ['active', 'Ativo', 'Pausar', true],
    ['paused', 'Pausado', 'Continuar', true],
    ['stopped', 'Parado', 'Iniciar', false],
  ])('%s reads "%s" with the toggle "%s"', async (status, badge, toggle, stoppable) => {
    backEnd([stored({ status })]);
    await act(() => initializeMonitorStore('1'));
    await mount();
    expect(cell().getByText(badge)).toBeTruthy();
    expect(cell().getByRole('button', { name: toggle })).toBeTruthy();
    expect(Boolean(cell().queryByRole('button', { name: 'Parar' }))).toBe(stoppable);
  });

  it('the controls pause, resume and stop the target through the store without opening the row', async () => {
    backEnd([stored({ status: 'stopped' })]);
    await act(() => initializeMonitorStore('1'));
    await mount();

    await click(cell().getByRole('button', { name: 'Iniciar' }));
    expect(cell().getByText('Ativo')).toBeTruthy();
    await click(cell().getByRole('button', { name: 'Pausar' }));
    expect(cell().getByText('Pausado')).toBeTruthy();
    await click(cell().getByRole('button', { name: 'Continuar' }));
    expect(cell().getByText('Ativo')).toBeTruthy();
    await click(cell().getByRole('button', { name: 'Parar' }));
    expect(cell().getByText('Parado')).toBeTruthy();

    expect(shell.callsOf('start_monitor')).toHaveLength(2);
    expect(shell.callsOf('stop_monitor')).toEqual([{ targetId: 'a1' }, { targetId: 'a1' }]);
    expect(shell.callsOf('update_monitor_status').map((a) => a.status)).toEqual(['active', 'paused', 'active', 'stopped']);
    expect(onRowClick).not.toHaveBeenCalled();
  });
});

describe('the automatic folder', () => {
  it('is read once for the whole table, not once a row', async () => {
    backEnd([], autoOn);
    await mount([
      { id: 'a1', title: 'Casamento' },
      { id: 'a2', title: 'Batizado' },
      { id: 'a3', title: 'Formatura' },
    ]);
    expect(shell.callsOf('get_preference')).toHaveLength(3);
    expect(screen.getAllByRole('button', { name: 'Configurar AUTO' })).toHaveLength(3);
  });
});
