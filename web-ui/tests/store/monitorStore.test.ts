import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '@/lib/shell';
import { createBridgeTransport } from '@/lib/shell/bridge';
import { createFakeShell, type FakeShell } from '../support/fakeShell';
import { initializeMonitorStore, resetMonitorStore, useMonitorStore } from '@/store/monitorStore';
import type { MonitoringStateItem } from '@/types/monitor';
import { createTargetKey } from '@/types/monitorKey';
import { deferred, settle } from '../support/deferred';
import { monitorCommands, storedMonitoring } from '../support/monitoring';
import { shownToasts, toastsOf } from '../support/toasts';

vi.mock('sonner', async () => (await import('../support/toasts')).toastModule());

const album = { type: 'album' as const, id: '42', title: 'Casamento' };
const key = createTargetKey('album', '42');
const store = () => useMonitorStore.getState();
const stateOf = (k = key) => store().getTargetState(k)!;

const item = storedMonitoring;
// The signed-in users whose databases the restores read.
const ana = '2001';
const bruno = '2002';

let shell: FakeShell;

function backEnd(states: MonitoringStateItem[] = [item()]) {
  shell = createFakeShell(monitorCommands(states));
  setTransport(shell);
}

/** A target in the store with its stored folder, not running. */
async function configured(states?: MonitoringStateItem[]) {
  backEnd(states);
  await store().addTarget(album);
}

beforeEach(() => {
  resetMonitorStore();
  shownToasts.length = 0;
});

afterEach(() => {
  vi.useRealTimers();
});

describe('starting', () => {
  it('runs the start command once for two quick starts; the second answers false at once, without a toast', async () => {
    await configured();
    const reply = deferred<string>();
    shell.handle('start_monitor', () => reply.promise);

    const first = store().startMonitoring(key);
    expect(stateOf().phase).toBe('starting');
    expect(stateOf().phaseMessage).toBe('Iniciando monitoramento: /fotos/casamento');
    await expect(store().startMonitoring(key)).resolves.toBe(false);

    reply.resolve('42');
    await expect(first).resolves.toBe(true);
    expect(shell.callsOf('start_monitor')).toEqual([
      {
        targetId: '42',
        targetType: 'album',
        targetName: 'Casamento',
        folderPath: '/fotos/casamento',
        includeSubdirs: true,
        verifyInServer: true,
      },
    ]);
    expect(shell.callsOf('update_monitor_status')).toEqual([{ id: 'album:42', status: 'active', lastError: null }]);
    expect(stateOf()).toMatchObject({ status: 'active', scanKey: '42', phase: 'complete', operationId: null });
    expect(store().isStarting[key]).toBeUndefined();
    expect(toastsOf('success')).toEqual(['Monitoramento iniciado: Casamento']);
    expect(toastsOf('error')).toEqual([]);
  });

  it('a stop during the start command: the answered watcher is stopped and the target stays stopped', async () => {
    await configured();
    const reply = deferred<string>();
    shell.handle('start_monitor', () => reply.promise);

    const start = store().startMonitoring(key);
    await store().stopMonitoring(key);
    reply.resolve('42');

    await expect(start).resolves.toBe(false);
    expect(shell.callsOf('stop_monitor')).toEqual([{ targetId: '42' }]);
    expect(shell.callsOf('update_monitor_status')).toEqual([{ id: 'album:42', status: 'stopped', lastError: null }]);
    expect(stateOf()).toMatchObject({ status: 'stopped', phase: 'idle', scanKey: null, operationId: null });
    expect(store().isStarting[key]).toBeUndefined();
  });

  it('a stop while the active status is being written: the watcher is stopped and the stored status is stopped again', async () => {
    await configured();
    const written = deferred<null>();
    shell.handle('update_monitor_status', (a) => (a.status === 'active' ? written.promise : null));

    const start = store().startMonitoring(key);
    await settle();
    expect(shell.callsOf('update_monitor_status')).toHaveLength(1);
    await store().stopMonitoring(key);
    written.resolve(null);

    await expect(start).resolves.toBe(false);
    expect(shell.callsOf('stop_monitor')).toEqual([{ targetId: '42' }]);
    // Whatever order the two writes landed in, the last one says stopped.
    expect(shell.callsOf('update_monitor_status').map((c) => c.status)).toEqual(['active', 'stopped', 'stopped']);
    expect(stateOf()).toMatchObject({ status: 'stopped', phase: 'idle' });
  });

  it('a folder change during a start is refused with a notice and stores nothing', async () => {
    await configured();
    const reply = deferred<string>();
    shell.handle('start_monitor', () => reply.promise);

    const start = store().startMonitoring(key);
    await store().setFolder('/outra', true, key);
    expect(toastsOf('info')).toContain('Aguarde o início do monitoramento terminar antes de alterar a pasta');
    expect(shell.callsOf('update_monitoring_config')).toEqual([]);
    expect(stateOf().config?.folder).toBe('/fotos/casamento');

    reply.resolve('42');
    await expect(start).resolves.toBe(true);
  });

  it('a failed start leaves the target stopped with the error, recorded with the back end', async () => {
    await configured();
    shell.handle('start_monitor', () => {
      throw { Validation: 'Pasta já monitorada por outro álbum' };
    });

    await expect(store().startMonitoring(key)).resolves.toBe(false);
    const message = 'Pasta já monitorada por outro álbum';
    expect(stateOf()).toMatchObject({ status: 'stopped', phase: 'error', phaseMessage: message, operationId: null });
    expect(shell.callsOf('update_monitor_status')).toEqual([{ id: 'album:42', status: 'stopped', lastError: message }]);
    expect(toastsOf('error')).toEqual(['Erro ao iniciar monitoramento: Pasta já monitorada por outro álbum']);
    expect(store().isStarting[key]).toBeUndefined();
  });

  it.each([
    ['access refused: the cleanup paused it', [item({ status: 'paused' })], 'AccessDenied', 'paused'],
    ['the target gone: the cleanup removed the monitoring', [], 'TargetNotFound', 'stopped'],
  ] as const)('a start the target cleanup ended keeps what the cleanup stored (%s)', async (_, after, error, shown) => {
    await configured();
    shell.handle('start_monitor', () => {
      // The cleanup writes its state before the start answers.
      shell.handle('get_monitorings_states', () => after);
      throw error;
    });

    await expect(store().startMonitoring(key, { silent: true })).resolves.toBe(false);
    expect(shell.callsOf('update_monitor_status')).toEqual([]);
    expect(stateOf()).toMatchObject({ status: shown, phase: 'error', phaseMessage: error, operationId: null });
  });

  it('a status that cannot be stored stops the new watcher and fails the start', async () => {
    await configured();
    shell.handle('update_monitor_status', (a) => {
      if (a.status === 'active') throw 'database is locked';
      return null;
    });

    await expect(store().startMonitoring(key)).resolves.toBe(false);
    expect(shell.callsOf('stop_monitor')).toEqual([{ targetId: '42' }]);
    expect(stateOf()).toMatchObject({
      status: 'stopped',
      phase: 'error',
      phaseMessage: 'Erro ao persistir status no banco: database is locked',
    });
  });

  it('a sync error while starting shows the error; one for a target that is not starting changes nothing', async () => {
    await configured();
    store().handleSyncError({ target_id: '42', message: 'Falha na sincronização' });
    store().handleSyncError({ message: 'sem alvo' });
    expect(stateOf().phase).toBe('idle');

    const reply = deferred<string>();
    shell.handle('start_monitor', () => reply.promise);
    const start = store().startMonitoring(key, { silent: true });
    store().handleSyncError({ target_id: '42', message: 'Falha na sincronização' });
    expect(stateOf()).toMatchObject({ phase: 'error', phaseMessage: 'Falha na sincronização' });

    reply.reject('Falha na sincronização');
    await expect(start).resolves.toBe(false);
    expect(stateOf()).toMatchObject({ status: 'stopped', phase: 'error' });
    expect(shownToasts.filter((t) => t.kind === 'error')).toEqual([]);
  });

  it('refuses without a key or a folder, quietly when silent', async () => {
    backEnd([]);
    await store().addTarget(album);
    await expect(store().startMonitoring(null)).resolves.toBe(false);
    await expect(store().startMonitoring(key)).resolves.toBe(false);
    await expect(store().startMonitoring(key, { silent: true })).resolves.toBe(false);
    expect(toastsOf('error')).toEqual(['Selecione um álbum ou evento primeiro', 'Configure a pasta antes de iniciar']);
    expect(shell.callsOf('start_monitor')).toEqual([]);
  });
});

describe('progress events', () => {
  it.each([
    ['an unknown phase shows as starting', { phase: 'preparing' }, { phase: 'starting', syncProgress: null }],
    ['scanning clears the counters', { phase: 'scanning', folders_total: 7 }, { phase: 'scanning', syncProgress: null }],
    [
      'syncing with one number keeps the others',
      { phase: 'syncing', folders_synced: 3 },
      { phase: 'syncing', syncProgress: { foldersTotal: 4, foldersSynced: 3, midiasSynced: 9 } },
    ],
    ['syncing without numbers keeps them', { phase: 'syncing' }, { syncProgress: { foldersTotal: 4, foldersSynced: 1, midiasSynced: 9 } }],
    ['watching makes the target active', { phase: 'watching', message: 'Observando' }, { status: 'active', phaseMessage: 'Observando' }],
    ['an empty message keeps the previous line', { phase: 'complete', message: '' }, { status: 'active', phaseMessage: 'sincronizando' }],
  ])('%s', async (_name, payload, expected) => {
    await configured();
    shell.handle('start_monitor', () => deferred<string>().promise);
    void store().startMonitoring(key);
    store().handleMonitoringProgress({ target_id: '42', phase: 'syncing', message: 'sincronizando', folders_total: 4, folders_synced: 1, midias_synced: 9 });
    store().handleMonitoringProgress({ target_id: '42', ...payload });
    expect(stateOf()).toMatchObject(expected);
  });

  it('a first syncing event with one number counts the others as zero; events of unknown targets are ignored', async () => {
    await configured();
    shell.handle('start_monitor', () => deferred<string>().promise);
    void store().startMonitoring(key);
    const before = store().activeTargets;
    store().handleMonitoringProgress({ target_id: '99', phase: 'watching' });
    store().handleMonitoringProgress({ phase: 'watching' });
    expect(store().activeTargets).toBe(before);
    store().handleMonitoringProgress({ target_id: '42', phase: 'syncing', folders_total: 5 });
    expect(stateOf().syncProgress).toEqual({ foldersTotal: 5, foldersSynced: 0, midiasSynced: 0 });
  });
});

describe('stop or pause during a start', () => {
  /** start_monitor answers each call by hand, in call order. */
  function heldStarts() {
    const replies: ReturnType<typeof deferred<string>>[] = [];
    shell.handle('start_monitor', () => {
      const reply = deferred<string>();
      replies.push(reply);
      return reply.promise;
    });
    return replies;
  }

  it.each([
    ['Parar then Iniciar', 'stopMonitoring', 'stopped', 'startMonitoring'],
    ['Pausar then Continuar', 'pauseMonitoring', 'paused', 'resumeMonitoring'],
  ] as const)('%s: the stop is sent at once and the next start runs at once, untouched by the first one\'s answer', async (_name, halt, halted, again) => {
    await configured();
    const replies = heldStarts();
    const first = store().startMonitoring(key);

    await store()[halt](key);
    expect(shell.callsOf('stop_monitor')).toEqual([{ targetId: '42' }]);
    expect(store().isStarting[key]).toBeUndefined();
    expect(stateOf()).toMatchObject({ status: halted, phase: 'idle', operationId: null });

    const second = store()[again](key);
    await settle();
    expect(shell.callsOf('start_monitor')).toHaveLength(2);
    expect(store().isStarting[key]).toBe(true);

    // The stopped start's answer: discarded, and it stops nothing of the running one.
    replies[0].resolve('42');
    await expect(first).resolves.toBe(false);
    expect(shell.callsOf('stop_monitor')).toHaveLength(1);
    expect(store().isStarting[key]).toBe(true);
    expect(stateOf().phase).toBe('starting');

    replies[1].resolve('42');
    await second;
    expect(stateOf()).toMatchObject({ status: 'active', scanKey: '42', phase: 'complete', operationId: null });
    expect(store().isStarting[key]).toBeUndefined();
    expect(shell.callsOf('update_monitor_status').map((c) => c.status)).toEqual([halted, 'active']);
  });

  it('a stopped start\'s late progress never paints the target active', async () => {
    backEnd([item({ status: 'active' })]);
    const replies = heldStarts();
    // Stored active: the quiet start is under way.
    await store().addTarget(album);
    expect(store().isStarting[key]).toBe(true);
    await store().stopMonitoring(key);

    for (const phase of ['scanning', 'watching', 'complete']) store().handleMonitoringProgress({ target_id: '42', phase, message: 'Monitoramento ativo' });
    expect(stateOf()).toMatchObject({ status: 'stopped', phase: 'idle', phaseMessage: null });
    replies[0].resolve('42');
    await settle();
    expect(stateOf()).toMatchObject({ status: 'stopped', phase: 'idle', scanKey: null });
  });

  it('after a stop during a start another folder is accepted and started', async () => {
    await configured();
    const replies = heldStarts();
    const first = store().startMonitoring(key);
    await store().stopMonitoring(key);

    await store().setFolder('/fotos/outra', true, key);
    expect(shell.callsOf('update_monitoring_config')).toEqual([{ targetId: '42', watchPath: '/fotos/outra', watchSubdirs: true }]);
    const second = store().startMonitoring(key);
    await settle();
    expect(shell.callsOf('start_monitor').map((c) => c.folderPath)).toEqual(['/fotos/casamento', '/fotos/outra']);

    replies[0].resolve('42');
    replies[1].resolve('42');
    await expect(first).resolves.toBe(false);
    await expect(second).resolves.toBe(true);
    expect(stateOf()).toMatchObject({ status: 'active', config: { folder: '/fotos/outra' } });
  });
});

describe('events log', () => {
  it('batches additions into one update, newest first, at most 100', async () => {
    vi.useFakeTimers();
    await configured();
    let updates = 0;
    const stop = useMonitorStore.subscribe(() => updates++);
    for (let i = 1; i <= 150; i++) {
      store().addEvent('info', `evento ${i}`, undefined, undefined, key);
      vi.advanceTimersByTime(100);
    }
    expect(updates).toBe(0);
    vi.advanceTimersByTime(500);
    stop();
    expect(updates).toBe(1);
    expect(stateOf().events).toHaveLength(100);
    expect(stateOf().events[0].message).toBe('evento 150');
    expect(stateOf().events[99].message).toBe('evento 51');
  });
});

describe('folders', () => {
  it('a folder chosen for a stopped target is stored at once and starts nothing', async () => {
    await configured();
    await store().setFolder('/fotos/nova', true, key);
    expect(shell.callsOf('update_monitoring_config')).toEqual([{ targetId: '42', watchPath: '/fotos/nova', watchSubdirs: true }]);
    expect(stateOf().config).toMatchObject({ folder: '/fotos/nova', includeSubdirs: true });
    expect(shell.callsOf('start_monitor')).toEqual([]);
  });

  it('a configuration that cannot be stored changes nothing', async () => {
    await configured();
    shell.handle('update_monitoring_config', () => {
      throw { Database: 'Erro ao atualizar config: disk full' };
    });
    await store().setFolder('/fotos/casamento', false, key);
    expect(toastsOf('error')).toEqual(['Erro ao salvar configuração de subpastas']);
    expect(stateOf().config?.includeSubdirs).toBe(true);
  });

  it('two folder changes within the restart delay restart an active monitoring once, on the last folder', async () => {
    vi.useFakeTimers();
    await configured([item({ status: 'active' })]);
    await vi.runAllTimersAsync();
    expect(stateOf().status).toBe('active');
    shell.calls.length = 0;

    const first = store().setFolder('/fotos/a', true, key);
    await vi.advanceTimersByTimeAsync(100);
    expect(stateOf().status).toBe('stopped');
    const second = store().setFolder('/fotos/b', true, key);
    await vi.advanceTimersByTimeAsync(400);
    await Promise.all([first, second]);

    expect(shell.callsOf('start_monitor').map((c) => c.folderPath)).toEqual(['/fotos/b']);
    expect(stateOf()).toMatchObject({ status: 'active', config: { folder: '/fotos/b' } });
    expect(toastsOf('info')).toContain('Pasta alterada. Reiniciando monitoramento...');
  });

  it('switching subfolders on an active monitoring stores the switch, stops and starts it again', async () => {
    vi.useFakeTimers();
    await configured([item({ status: 'active' })]);
    await vi.runAllTimersAsync();
    shell.calls.length = 0;

    const change = store().setFolder('/fotos/casamento', false, key);
    await vi.advanceTimersByTimeAsync(300);
    await change;
    expect(shell.calls.map((c) => c.cmd)).toEqual([
      'update_monitoring_config',
      'stop_monitor',
      'get_uploads_stats',
      'update_monitor_status',
      'start_monitor',
      'update_monitor_status',
    ]);
    expect(shell.callsOf('start_monitor')[0]).toMatchObject({ includeSubdirs: false, verifyInServer: true });
  });
});

describe('stop and pause', () => {
  it('a stop with pending uploads says how many stay in the queue, counted as the cards count them', async () => {
    await configured();
    // More than a page of rows: the counters' pending group, not a page of them.
    shell.handle('get_uploads_stats', (a) => (a.params as { target_id?: string }).target_id === '42' ? [2600, 2000, 100, 500, 0, 0, 0, 0, 0, 0, 0] : null);
    await store().stopMonitoring(key);
    expect(shownToasts.find((t) => t.kind === 'warning')).toMatchObject({
      message: 'Monitoramento parado. 2.000 arquivo(s) pendente(s) permanecerá(ão) na fila.',
      options: { description: 'Use a aba "Fila" para gerenciar os arquivos pendentes.', duration: 6000 },
    });
  });

  it('pause stops the watcher and stores paused; resume starts it again', async () => {
    await configured();
    await store().startMonitoring(key);
    await store().pauseMonitoring(key);
    expect(stateOf()).toMatchObject({ status: 'paused', scanKey: null, phase: 'idle' });
    expect(shell.callsOf('update_monitor_status').at(-1)).toEqual({ id: 'album:42', status: 'paused', lastError: null });
    await store().resumeMonitoring(key);
    expect(stateOf().status).toBe('active');
    expect(shell.callsOf('start_monitor')).toHaveLength(2);
  });
});

describe('adding a target', () => {
  it('reads the stored monitoring once; an active one shows as restoring and starts quietly, unverified', async () => {
    backEnd([item({ status: 'active', folder_id: 7 }), item({ target_id: '42', target_type: 'evento' })]);
    const reply = deferred<string>();
    shell.handle('start_monitor', () => reply.promise);
    await store().addTarget(album);
    expect(stateOf()).toMatchObject({
      phase: 'starting',
      target: { folderId: 7 },
      config: { folder: '/fotos/casamento', folderId: 7, includeSubdirs: true },
    });
    await store().addTarget(album);
    expect(shell.callsOf('get_monitorings_states')).toHaveLength(1);
    expect(shell.callsOf('start_monitor')[0]).toMatchObject({ verifyInServer: false });
    reply.resolve('42');
    await settle();
    expect(stateOf().status).toBe('active');
    expect(shownToasts).toEqual([]);
  });

  it('a target without a stored monitoring asks for a folder', async () => {
    backEnd([]);
    await store().addTarget({ ...album, title: '' });
    expect(stateOf()).toMatchObject({ config: null, status: 'stopped', phase: 'idle' });
    expect(toastsOf('info')).toEqual(['Configure uma pasta de monitoramento para Álbum Novo']);
  });
});

describe('a folder gone while watched', () => {
  it('shows the target paused with the reason; an event of another or no target changes nothing', async () => {
    await configured();
    await store().startMonitoring(key);
    expect(stateOf().status).toBe('active');
    store().handlePathNotFound({ target_id: '77', path: '/outra' });
    store().handlePathNotFound({ path: '/fotos/casamento' });
    expect(stateOf().status).toBe('active');

    store().handlePathNotFound({ target_id: '42', path: '/fotos/casamento', reason: 'path_not_found' });
    expect(stateOf()).toMatchObject({
      status: 'paused',
      scanKey: null,
      phase: 'idle',
      phaseMessage: 'Pasta não encontrada: /fotos/casamento',
    });
    // The back end stored the pause itself: nothing is written or stopped from here.
    expect(shell.callsOf('update_monitor_status').map((c) => c.status)).toEqual(['active']);
    expect(shell.callsOf('stop_monitor')).toEqual([]);
  });

  it('the back end looks for the folder: the window sends nothing while it is away', async () => {
    vi.useFakeTimers();
    await configured();
    await store().startMonitoring(key);
    store().handlePathNotFound({ target_id: '42', path: '/fotos/casamento' });
    await vi.advanceTimersByTimeAsync(60_000);
    expect(shell.callsOf('start_monitor')).toHaveLength(1);
    expect(shell.callsOf('validate_auto_folder')).toEqual([]);
    expect(stateOf().status).toBe('paused');
  });

  it('shows the monitoring the back end started again once its folder is back, and says so', async () => {
    await configured();
    await store().startMonitoring(key);
    store().handlePathNotFound({ target_id: '42', path: '/fotos/casamento' });
    store().handlePathReturned({ target_id: '77', path: '/outra' });
    store().handlePathReturned({ path: '/fotos/casamento' });
    expect(stateOf().status).toBe('paused');

    store().handlePathReturned({ target_id: '42', path: '/fotos/casamento' });
    expect(stateOf()).toMatchObject({ status: 'active', scanKey: '42', phase: 'complete', phaseMessage: 'Monitoramento ativo' });
    expect(toastsOf('info')).toContain('A pasta voltou; monitoramento retomado: /fotos/casamento');
    // The back end stored the status itself; a stop from here now stops its watch.
    expect(shell.callsOf('start_monitor')).toHaveLength(1);
    expect(shell.callsOf('update_monitor_status').map((c) => c.status)).toEqual(['active']);
    await store().stopMonitoring(key);
    expect(shell.callsOf('stop_monitor')).toEqual([{ targetId: '42' }]);
  });
});

describe('restore', () => {
  it('starts every active monitoring quietly and unverified, and keeps a target a screen added', async () => {
    backEnd([]);
    await store().addTarget({ type: 'album', id: '9', title: 'Aberto' });
    backEnd([
      item({ target_id: '1', status: 'active', watch_path: '/a' }),
      item({ target_id: '2', status: 'paused', watch_path: '/b' }),
      item({ target_id: '3', target_type: 'evento', status: 'active', watch_path: '/c' }),
    ]);
    const first = initializeMonitorStore(ana);
    expect(initializeMonitorStore(ana)).toBe(first);
    await first;
    await settle();

    expect([...store().activeTargets.keys()]).toEqual(['album:9', 'album:1', 'album:2', 'evento:3']);
    expect(shell.callsOf('get_monitorings_states')).toHaveLength(1);
    expect(shell.callsOf('start_monitor').map((c) => [c.targetId, c.verifyInServer])).toEqual([
      ['1', false],
      ['3', false],
    ]);
    expect(stateOf(createTargetKey('album', '2'))).toMatchObject({ status: 'paused', phase: 'idle' });
    expect(stateOf(createTargetKey('evento', '3')).status).toBe('active');
    expect(shownToasts.filter((t) => t.kind !== 'info')).toEqual([]);

    await initializeMonitorStore(ana);
    expect(shell.callsOf('get_monitorings_states')).toHaveLength(1);
  });

  it('a restored start whose status write fails keeps its watch and writes again every 5 s, 12 times at most', async () => {
    const cases = [
      { name: 'fails once', failures: 1, writes: 2 },
      { name: 'never stored', failures: 99, writes: 13 },
    ];
    for (const c of cases) {
      resetMonitorStore();
      vi.useFakeTimers();
      backEnd([item({ status: 'active' })]);
      let failures = 0;
      shell.handle('update_monitor_status', (a) => {
        if (a.status === 'active' && failures < c.failures) {
          failures += 1;
          throw 'database or disk is full';
        }
        return null;
      });
      await initializeMonitorStore(ana);
      await vi.advanceTimersByTimeAsync(0);
      expect(stateOf(), c.name).toMatchObject({ status: 'active', phase: 'complete' });
      expect(shell.callsOf('update_monitor_status'), c.name).toHaveLength(1);
      await vi.advanceTimersByTimeAsync(4_999);
      expect(shell.callsOf('update_monitor_status'), c.name).toHaveLength(1);
      await vi.advanceTimersByTimeAsync(13 * 5_000);
      expect(shell.callsOf('update_monitor_status').map((w) => w.status), c.name).toEqual(Array(c.writes).fill('active'));
      expect(shell.callsOf('stop_monitor'), c.name).toEqual([]);
      expect(stateOf(), c.name).toMatchObject({ status: 'active', phase: 'complete' });
      expect(shownToasts.filter((t) => t.kind === 'error'), c.name).toEqual([]);
      vi.useRealTimers();
    }
  });

  it('the status retries end once the restored watch is stopped', async () => {
    vi.useFakeTimers();
    backEnd([item({ status: 'active' })]);
    shell.handle('update_monitor_status', (a) => {
      if (a.status === 'active') throw 'database or disk is full';
      return null;
    });
    await initializeMonitorStore(ana);
    await vi.advanceTimersByTimeAsync(5_000);
    await store().stopMonitoring(key);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(shell.callsOf('update_monitor_status').map((w) => w.status)).toEqual(['active', 'active', 'stopped']);
  });

  it('a restored start that gets no answer stores no status; one the program answered stores stopped', async () => {
    type Reply = () => Promise<Response>;
    const answer = (envelope: unknown, status = 200): Reply => () => Promise.resolve(new Response(JSON.stringify(envelope), { status }));
    const cases: { name: string; start: Reply; stored: string[]; status: string }[] = [
      { name: 'page left during the call', start: () => Promise.reject(new TypeError('Failed to fetch')), stored: [], status: 'active' },
      { name: 'program gone', start: answer({}, 502), stored: [], status: 'active' },
      { name: 'refused by the program', start: answer({ ok: false, error: 'Pasta inválida' }), stored: ['stopped'], status: 'stopped' },
    ];
    for (const c of cases) {
      resetMonitorStore();
      const written: string[] = [];
      // The real bridge transport, its requests scripted: the event stream never answers.
      const fetch = (async (url: string, init?: RequestInit) => {
        if (String(url).endsWith('/__events')) return new Promise<Response>(() => {});
        const { cmd, args } = JSON.parse(String(init?.body)) as { cmd: string; args: Record<string, unknown> };
        if (cmd === 'start_monitor') return c.start();
        if (cmd === 'update_monitor_status') written.push(String(args.status));
        const value = cmd === 'get_monitorings_states' ? [item({ status: 'active' })] : null;
        return answer({ ok: true, value })();
      }) as typeof globalThis.fetch;
      setTransport(createBridgeTransport({ fetch, base: 'http://127.0.0.1:1', storage: undefined, session: undefined }));
      await initializeMonitorStore(ana);
      await vi.waitFor(() => expect(stateOf().operationId, c.name).toBeNull());
      expect(written, c.name).toEqual(c.stored);
      expect(stateOf(), c.name).toMatchObject({ status: c.status, phase: 'error' });
      expect(store().isStarting[key], c.name).toBeUndefined();
    }
  });

  it('an empty list marks the store restored and changes nothing', async () => {
    backEnd([]);
    const before = store().activeTargets;
    await initializeMonitorStore(ana);
    await initializeMonitorStore(ana);
    expect(store().activeTargets).toBe(before);
    expect(shell.callsOf('get_monitorings_states')).toHaveLength(1);
  });

  it('restores again on each sign-in of another user, not on the same user\'s next one', async () => {
    // What get_monitorings_states answers from the database of whoever signed in last.
    const databases: Record<string, MonitoringStateItem[]> = {
      [ana]: [item({ target_id: '1', status: 'active', watch_path: '/ana' })],
      [bruno]: [item({ target_id: '2', status: 'active', watch_path: '/bruno' }), item({ target_id: '3', status: 'paused', watch_path: '/b3' })],
    };
    backEnd();
    let open = ana;
    shell.handle('get_monitorings_states', () => databases[open]);
    const started = () => shell.callsOf('start_monitor').map((c) => c.targetId);

    // [who signs in, reads of the stored monitorings so far, starts so far]
    const steps: [string, number, string[]][] = [
      [ana, 1, ['1']],
      [ana, 1, ['1']],
      [bruno, 2, ['1', '2']],
      [ana, 3, ['1', '2', '1']],
    ];
    for (const [who, reads, starts] of steps) {
      open = who;
      await initializeMonitorStore(who);
      await settle();
      expect(shell.callsOf('get_monitorings_states'), who).toHaveLength(reads);
      expect(started(), who).toEqual(starts);
    }
    expect(stateOf(createTargetKey('album', '1'))).toMatchObject({ status: 'active', config: { folder: '/ana' } });
  });

  it('a restore for the next user waits for the previous one, and a failed one is tried again on the next sign-in', async () => {
    backEnd();
    const first = deferred<MonitoringStateItem[]>();
    const answers = [() => first.promise, () => [item({ target_id: '2', status: 'active' })]];
    shell.handle('get_monitorings_states', () => answers.shift()!());
    const anaRun = initializeMonitorStore(ana);
    const brunoRun = initializeMonitorStore(bruno);
    expect(initializeMonitorStore(bruno)).toBe(brunoRun);
    await settle();
    // Bruno's read goes out only after Ana's answered.
    expect(shell.callsOf('get_monitorings_states')).toHaveLength(1);
    first.resolve([item({ target_id: '1', status: 'stopped' })]);
    await Promise.all([anaRun, brunoRun]);
    await settle();
    expect(shell.callsOf('get_monitorings_states')).toHaveLength(2);
    expect(shell.callsOf('start_monitor').map((c) => c.targetId)).toEqual(['2']);

    // Ana's restore fails: her next sign-in, even right after, reads again.
    shell.handle('get_monitorings_states', () => {
      throw 'Erro ao buscar monitoramentos';
    });
    vi.spyOn(console, 'error').mockImplementation(() => {});
    await expect(initializeMonitorStore(ana)).rejects.toBe('Erro ao buscar monitoramentos');
    shell.handle('get_monitorings_states', () => [item({ target_id: '1', status: 'active' })]);
    await initializeMonitorStore(ana);
    await settle();
    expect(shell.callsOf('start_monitor').map((c) => c.targetId)).toEqual(['2', '1']);
    // And Bruno, whose watchers her database stopped, is restored again too.
    shell.handle('get_monitorings_states', () => []);
    await initializeMonitorStore(bruno);
    expect(shell.callsOf('get_monitorings_states')).toHaveLength(5);
  });

  it('fails to its caller while no database is open, quietly, and can be tried again', async () => {
    backEnd([item({ status: 'active' })]);
    shell.handle('get_monitorings_states', () => {
      throw 'Database não inicializado. Faça login primeiro.';
    });
    const console_ = vi.spyOn(console, 'error').mockImplementation(() => {});
    await expect(initializeMonitorStore(ana)).rejects.toBe('Database não inicializado. Faça login primeiro.');
    expect(console_).not.toHaveBeenCalled();

    shell.handle('get_monitorings_states', () => [item({ status: 'active' })]);
    await initializeMonitorStore(ana);
    await settle();
    expect(stateOf().status).toBe('active');
  });
});
