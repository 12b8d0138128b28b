import { act, renderHook, waitFor } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { checkAutomaticFolder, clearAutoFolderCache, onAutoFolderSettingsChange, useAutoFolder } from '@/hooks/useAutoFolder';
import { useUploaderUploadSettings } from '@/hooks/useUploaderUploadSettings';
import { setTransport } from '@/lib/shell';
import { createFakeShell, type FakeShell } from '../support/fakeShell';
import { resetMonitorStore } from '@/store/monitorStore';
import { shownToasts, toastsOf } from '../support/toasts';

vi.mock('sonner', async () => (await import('../support/toasts')).toastModule());

// One user database of preferences per user id, and folders that exist.
let shell: FakeShell;
let prefs: Record<string, Record<string, string>>;
let user = 'u1';
const existing = new Set(['/fotos/auto']);

function backEnd() {
  shell = createFakeShell({
    get_preference: (a) => prefs[user]?.[String(a.key)] ?? null,
    set_preference: (a) => {
      (prefs[user] ??= {})[String(a.key)] = String(a.value);
      return null;
    },
    validate_auto_folder: (a) =>
      existing.has(String(a.folderPath))
        ? { valid: true, flags: { exists: true, is_directory: true, readable: true, writable: true } }
        : { valid: false, error: `Pasta não encontrada: ${a.folderPath}`, flags: { exists: false, is_directory: false, readable: false, writable: false } },
    get_monitorings_states: () => [],
    update_monitoring_config: () => null,
    start_monitor: (a) => a.targetId,
    update_monitor_status: () => null,
  });
  setTransport(shell);
}

beforeEach(() => {
  prefs = {};
  user = 'u1';
  clearAutoFolderCache();
  resetMonitorStore();
  shownToasts.length = 0;
  backEnd();
});

const signedIn = (userId: string | null = 'u1') => ({ isAuthenticated: userId !== null, userId });

async function mounted(userId: string | null = 'u1') {
  const hook = renderHook(({ id }) => useAutoFolder(signedIn(id)), { initialProps: { id: userId } });
  await waitFor(() => expect(hook.result.current.isLoading).toBe(false));
  return hook;
}

describe('automatic folder', () => {
  it.each([
    ['nothing stored', {}, { enabled: false, folderPath: '', includeSubdirs: true }],
    [
      'only "true" is true',
      { auto_folder_enabled: 'TRUE', auto_folder_path: '/x', auto_folder_include_subdirs: 'yes' },
      { enabled: false, folderPath: '/x', includeSubdirs: false },
    ],
    [
      'stored values',
      { auto_folder_enabled: 'true', auto_folder_path: '/fotos/auto', auto_folder_include_subdirs: 'false' },
      { enabled: true, folderPath: '/fotos/auto', includeSubdirs: false },
    ],
  ])('loads %s', async (_name, stored, expected) => {
    prefs.u1 = stored;
    const { result } = await mounted();
    expect(result.current.settings).toEqual(expected);
  });

  it('an enabled folder is validated quietly once per path, across components', async () => {
    prefs.u1 = { auto_folder_enabled: 'true', auto_folder_path: '/fotos/auto' };
    const { result } = await mounted();
    expect(result.current.validationState.isValid).toBe(true);
    await act(() => result.current.validateFolder('/fotos/auto', false));
    await checkAutomaticFolder('u1', () => {});
    expect(shell.callsOf('validate_auto_folder')).toHaveLength(1);
    // Each component reads the preferences again when it mounts.
    await mounted();
    expect(shell.callsOf('get_preference')).toHaveLength(6);
    expect(shownToasts).toEqual([]);
  });

  it('saving an enabled folder that does not exist tells why and stores nothing', async () => {
    const { result } = await mounted();
    let saved: boolean | undefined;
    await act(async () => {
      saved = await result.current.saveSettings({ enabled: true, folderPath: '/sumiu', includeSubdirs: true });
    });
    expect(saved).toBe(false);
    expect(toastsOf('error')).toEqual(['Pasta inválida: Pasta não encontrada: /sumiu', 'Corrija a pasta antes de habilitar']);
    expect(shell.callsOf('set_preference')).toEqual([]);
  });

  it('saving while disabled stores the three keys without validating', async () => {
    const { result } = await mounted();
    await act(() => result.current.saveSettings({ enabled: false, folderPath: '/sumiu', includeSubdirs: false }));
    expect(shell.callsOf('set_preference')).toEqual([
      { key: 'auto_folder_enabled', value: 'false' },
      { key: 'auto_folder_path', value: '/sumiu' },
      { key: 'auto_folder_include_subdirs', value: 'false' },
    ]);
    expect(shell.callsOf('validate_auto_folder')).toEqual([]);
    expect(toastsOf('success')).toEqual(['Configurações salvas com sucesso']);
  });

  it('a changed setting calls the re-check, an unchanged one not; a quiet save shows no toast of its own', async () => {
    const { result } = await mounted();
    const recheck = vi.fn();
    const off = onAutoFolderSettingsChange(recheck);
    try {
      await act(() => result.current.saveSettings({ enabled: true, folderPath: '/fotos/auto', includeSubdirs: true }, { quiet: true }));
      expect(recheck).toHaveBeenCalledTimes(1);
      await act(() => result.current.saveSettings({ enabled: true, folderPath: '/fotos/auto', includeSubdirs: true }, { quiet: true }));
      expect(recheck).toHaveBeenCalledTimes(1);
      expect(toastsOf('success')).toEqual([]);
      await act(() => result.current.saveSettings({ enabled: true, folderPath: '/fotos/auto', includeSubdirs: false }));
      expect(recheck).toHaveBeenCalledTimes(2);
      expect(toastsOf('success')).toEqual(['Configurações salvas com sucesso']);
    } finally {
      off();
    }
  });

  it('a write that fails midway is reported and the earlier keys stay', async () => {
    const { result } = await mounted();
    shell.handle('set_preference', (a) => {
      if (a.key === 'auto_folder_path') throw { Database: 'disk full' };
      (prefs[user] ??= {})[String(a.key)] = String(a.value);
      return null;
    });
    let saved: boolean | undefined;
    await act(async () => {
      saved = await result.current.saveSettings({ enabled: false, folderPath: '', includeSubdirs: true });
    });
    expect(saved).toBe(false);
    expect(prefs.u1).toEqual({ auto_folder_enabled: 'false' });
    expect(toastsOf('error')).toEqual(['disk full']);
  });

  it('another user reads the settings of their own database', async () => {
    prefs = { u1: { auto_folder_enabled: 'true', auto_folder_path: '/fotos/auto' }, u2: { auto_folder_path: '/fotos/outra' } };
    const hook = await mounted('u1');
    expect(hook.result.current.settings.enabled).toBe(true);
    user = 'u2';
    hook.rerender({ id: 'u2' });
    await waitFor(() => expect(hook.result.current.settings.folderPath).toBe('/fotos/outra'));
    expect(hook.result.current.settings.enabled).toBe(false);
    hook.rerender({ id: null });
    await waitFor(() => expect(hook.result.current.settings.folderPath).toBe(''));
  });

  it('applying to a target without a monitoring starts one on the folder', async () => {
    prefs.u1 = { auto_folder_enabled: 'true', auto_folder_path: '/fotos/auto' };
    const { result } = await mounted();
    let applied: boolean | undefined;
    await act(async () => {
      applied = await result.current.applyToTarget({ type: 'evento', id: '7', title: 'Corrida' });
    });
    expect(applied).toBe(true);
    expect(shell.callsOf('start_monitor')).toEqual([
      { targetId: '7', targetType: 'evento', targetName: 'Corrida', folderPath: '/fotos/auto', includeSubdirs: true, verifyInServer: true },
    ]);
    expect(toastsOf('success')).toEqual(['Monitoramento iniciado: Corrida', 'Monitoramento iniciado com a pasta automática.']);
  });

  it.each([
    ['not configured', {}, 'Pasta automática não configurada'],
    ['not valid', { auto_folder_enabled: 'true', auto_folder_path: '/sumiu' }, 'Pasta automática inválida. Verifique as configurações.'],
  ])('applying refuses a folder that is %s', async (_name, stored, message) => {
    prefs.u1 = stored;
    const { result } = await mounted();
    await act(() => result.current.applyToTarget({ type: 'album', id: '1', title: 'A' }));
    expect(toastsOf('error')).toEqual([message]);
    expect(shell.callsOf('start_monitor')).toEqual([]);
  });

  it('the start check warns about an inaccessible folder with a way to the settings', async () => {
    prefs.u1 = { auto_folder_enabled: 'true', auto_folder_path: '/sumiu' };
    const openSettings = vi.fn();
    await checkAutomaticFolder('u1', openSettings);
    const warning = shownToasts.find((t) => t.kind === 'warning')!;
    expect(warning.message).toBe('Pasta automática está inacessível. Verifique as configurações.');
    expect(warning.options).toMatchObject({ duration: 6000, action: { label: 'Configurações' } });
    (warning.options!.action as { onClick: () => void }).onClick();
    expect(openSettings).toHaveBeenCalled();
  });
});

describe('upload settings', () => {
  it('loads both off when unset, true only for "true", and saves both keys in order', async () => {
    prefs.u1 = { upload_replace_same_name: 'true', upload_local_checksum_dedupe: '1' };
    const { result } = renderHook(() => useUploaderUploadSettings());
    await waitFor(() => expect(result.current.isLoading).toBe(false));
    expect(result.current.settings).toEqual({ replaceSameNameOnUpload: true, verifyLocalDuplicatesByChecksum: false });

    await act(() => result.current.resetToDefaults());
    expect(shell.callsOf('set_preference')).toEqual([
      { key: 'upload_replace_same_name', value: 'false' },
      { key: 'upload_local_checksum_dedupe', value: 'false' },
    ]);
    expect(result.current.settings).toEqual({ replaceSameNameOnUpload: false, verifyLocalDuplicatesByChecksum: false });
  });

  it('a failed load gives the defaults; a failed save says so', async () => {
    shell.handle('get_preference', () => {
      throw 'Database não inicializado. Faça login primeiro.';
    });
    shell.handle('set_preference', () => {
      throw 'Database não inicializado. Faça login primeiro.';
    });
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const { result } = renderHook(() => useUploaderUploadSettings());
    await waitFor(() => expect(result.current.isLoading).toBe(false));
    expect(result.current.settings).toEqual({ replaceSameNameOnUpload: false, verifyLocalDuplicatesByChecksum: false });
    let saved: boolean | undefined;
    await act(async () => {
      saved = await result.current.saveSettings({ replaceSameNameOnUpload: true, verifyLocalDuplicatesByChecksum: true });
    });
    expect(saved).toBe(false);
    expect(toastsOf('error')).toEqual(['Database não inicializado. Faça login primeiro.']);
  });
});
