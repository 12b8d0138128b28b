import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { MemoryRouter } from 'react-router-dom';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import i18n from '@/i18n';
import { setTransport } from '@/lib/shell';
import { createFakeShell, type FakeHandler } from '../support/fakeShell';
import { NOTIFICATION_KINDS_KEY, NOTIFICATIONS_SWITCH_KEY } from '@/pages/settings/settingsModel';
import { CLEAR_ALL_DELAY_MS, type SettingsDeps } from '@/pages/settings/settingsDeps';
import { SettingsView } from '@/pages/settings/SettingsView';

const toasts = vi.hoisted(() => ({ success: vi.fn(), error: vi.fn() }));
vi.mock('sonner', () => ({ toast: toasts }));

const facts = (exists: boolean) => ({ path: '/data/u7/tovrel.db', directory: '/data/u7', exists, dir_exists: true, size_bytes: 2_621_440, size_mb: 2.5 });

function shell(handlers: Record<string, FakeHandler> = {}) {
  const fake = createFakeShell({
    get_system_info: () => ({ os: 'linux', os_version: '12', arch: 'x86_64', hostname: 'estudio' }),
    get_database_path: () => facts(true),
    set_preference: () => null,
    ...handlers,
  });
  setTransport(fake);
  return fake;
}

function makeDeps(over: { devMode?: boolean; folder?: Partial<SettingsDeps['autoFolder']> } = {}) {
  const order: string[] = [];
  const deps: SettingsDeps = {
    devMode: { isActive: over.devMode ?? false, deactivate: vi.fn() },
    user: { id: 7, nome: 'Ana Lima', email: 'ana@estudio.test' },
    autoFolder: {
      settings: { enabled: false, folderPath: '', includeSubdirs: true },
      validationState: { isValid: false, validationResult: null },
      isLoading: false,
      saveSettings: vi.fn(async () => (order.push('folder'), true)),
      validateFolder: vi.fn(async () => true),
      ...over.folder,
    },
    upload: {
      settings: { replaceSameNameOnUpload: true, verifyLocalDuplicatesByChecksum: false },
      isLoading: false,
      saveSettings: vi.fn(async () => (order.push('upload'), true)),
    },
    advanced: { settings: { batchWindowSecs: 45 }, isLoading: false, saveSettings: vi.fn(async () => (order.push('window'), true)) },
    setListenerDelaySecs: vi.fn(() => void order.push('delay')),
    clearAllDataAndExit: vi.fn(async () => {}),
  };
  return { deps, order };
}

const renderView = (deps: SettingsDeps) =>
  render(
    <MemoryRouter>
      <SettingsView deps={deps} />
    </MemoryRouter>,
  );

const button = (name: string | RegExp) => screen.getByRole('button', { name });
const checkbox = (name: string) => screen.getByRole('checkbox', { name });

beforeEach(async () => {
  await i18n.changeLanguage('pt');
  toasts.success.mockReset();
  toasts.error.mockReset();
});

describe('settings save and restore', () => {
  it('saves in order with the edited values, the window only in developer mode, an emptied field as 0', async () => {
    shell();
    const { deps, order } = makeDeps({ devMode: true });
    renderView(deps);
    fireEvent.click(checkbox('Verificar fotos duplicadas (checksum local)'));
    fireEvent.change(screen.getByLabelText('Janela de agrupamento'), { target: { value: '' } });
    fireEvent.click(button('Configurar'));
    fireEvent.click(checkbox('Upload em Progresso'));
    expect(localStorage.getItem(NOTIFICATION_KINDS_KEY)).toBeNull();
    fireEvent.click(button('Salvar Configurações'));
    await waitFor(() => expect(toasts.success).toHaveBeenCalledWith('Configurações salvas com sucesso!'));
    expect(order).toEqual(['folder', 'upload', 'window', 'delay']);
    expect(deps.upload.saveSettings).toHaveBeenCalledWith({ replaceSameNameOnUpload: true, verifyLocalDuplicatesByChecksum: true });
    expect(deps.advanced.saveSettings).toHaveBeenCalledWith({ batchWindowSecs: 0 });
    expect(deps.setListenerDelaySecs).toHaveBeenCalledWith(0);
    // One toast for the whole save: the folder's own stays quiet.
    expect(deps.autoFolder.saveSettings).toHaveBeenCalledWith(expect.anything(), { quiet: true });
    expect(JSON.parse(localStorage.getItem(NOTIFICATION_KINDS_KEY)!)).toMatchObject({ uploading: true, duplicate: false });
  });

  it('stops at a refused folder, before the upload behaviours; outside developer mode no window is saved', async () => {
    shell();
    const { deps, order } = makeDeps({ folder: { saveSettings: vi.fn(async () => false) } });
    renderView(deps);
    expect(screen.queryByLabelText('Janela de agrupamento')).toBeNull();
    fireEvent.click(button('Salvar Configurações'));
    await waitFor(() => expect(deps.autoFolder.saveSettings).toHaveBeenCalled());
    expect(order).toEqual([]);
    expect(deps.upload.saveSettings).not.toHaveBeenCalled();
    expect(toasts.success).not.toHaveBeenCalled();
    expect(localStorage.getItem(NOTIFICATIONS_SWITCH_KEY)).toBe('true');
  });

  it('restores the defaults after the confirmation, keeping the language and outside developer mode the window', async () => {
    const fake = shell({ 'plugin:dialog|ask': () => true });
    await i18n.changeLanguage('en');
    localStorage.setItem(NOTIFICATIONS_SWITCH_KEY, 'false');
    const { deps } = makeDeps();
    renderView(deps);
    fireEvent.click(button(i18n.t('Restaurar Padrão')));
    await waitFor(() => expect(toasts.success).toHaveBeenCalled());
    expect(fake.callsOf('plugin:dialog|ask')[0]).toMatchObject({ kind: 'info' });
    expect(deps.autoFolder.saveSettings).toHaveBeenCalledWith({ enabled: false, folderPath: '', includeSubdirs: true }, { quiet: true });
    expect(deps.upload.saveSettings).toHaveBeenCalledWith({ replaceSameNameOnUpload: false, verifyLocalDuplicatesByChecksum: false });
    expect(deps.advanced.saveSettings).not.toHaveBeenCalled();
    expect(localStorage.getItem(NOTIFICATIONS_SWITCH_KEY)).toBe('true');
    expect(i18n.language).toBe('en');
    expect(fake.callsOf('set_preference')).toHaveLength(0);
  });
});

describe('settings switches written at once', () => {
  it('writes the global switch at once and hides the per-kind panel while notifications are off', () => {
    shell();
    renderView(makeDeps().deps);
    fireEvent.click(checkbox('Notificações'));
    expect(localStorage.getItem(NOTIFICATIONS_SWITCH_KEY)).toBe('false');
    fireEvent.click(button('Configurar'));
    expect(button('Ocultar')).toBeTruthy();
    expect(screen.queryByText('Tipos de Notificação')).toBeNull();
    fireEvent.click(checkbox('Notificações'));
    expect(screen.getByText('Tipos de Notificação')).toBeTruthy();
  });

  it('persists a chosen language locally and with the user, and switches the interface', async () => {
    const fake = shell();
    renderView(makeDeps().deps);
    fireEvent.change(screen.getByLabelText('Idioma do aplicativo'), { target: { value: 'fr' } });
    await waitFor(() => expect(i18n.language).toBe('fr'));
    expect(localStorage.getItem('tovrel_locale')).toBe('fr');
    expect(fake.callsOf('set_preference')).toEqual([{ key: 'app_locale', value: 'fr' }]);
    expect(toasts.success).toHaveBeenCalled();
  });

  it('validates a picked folder with its toast and shows the result under the field', async () => {
    shell({ 'plugin:dialog|open': () => '/fotos/clientes' });
    const { deps } = makeDeps({ folder: { settings: { enabled: true, folderPath: '', includeSubdirs: true } } });
    const { rerender } = renderView(deps);
    fireEvent.click(button('Selecionar'));
    await waitFor(() => expect(deps.autoFolder.validateFolder).toHaveBeenCalledWith('/fotos/clientes', true));
    expect((screen.getByPlaceholderText('Nenhuma pasta selecionada') as HTMLInputElement).value).toBe('/fotos/clientes');
    deps.autoFolder = { ...deps.autoFolder, validationState: { isValid: false, validationResult: { valid: false, error: 'Pasta não existe' } } };
    rerender(<MemoryRouter><SettingsView deps={deps} /></MemoryRouter>);
    expect(screen.getByText('Pasta não existe')).toBeTruthy();
  });
});

describe('settings facts and clearing', () => {
  it('creates a missing database and shows the facts in developer mode', async () => {
    let created = false;
    const fake = shell({
      get_database_path: () => facts(created),
      init_user_database: () => ((created = true), null),
      open_url: () => null,
    });
    renderView(makeDeps({ devMode: true }).deps);
    await screen.findByText(/Banco Criado/);
    expect(screen.getByText(/2\.50 MB/)).toBeTruthy();
    expect(fake.callsOf('init_user_database')).toEqual([{ userId: '7', userName: 'Ana Lima', userEmail: 'ana@estudio.test' }]);
    expect(screen.getByText('Linux')).toBeTruthy();
    expect(screen.getByText('x86_64')).toBeTruthy();
    fireEvent.click(button('Abrir Pasta'));
    await waitFor(() => expect(fake.callsOf('open_url')).toEqual([{ url: '/data/u7' }]));
  });

  it('keeps the first reply when the database cannot be created', async () => {
    shell({ get_database_path: () => facts(false), init_user_database: () => { throw 'disk full'; } });
    renderView(makeDeps({ devMode: true }).deps);
    await screen.findByText('Banco Nao Criado');
    expect(screen.getByText('O banco sera criado automaticamente ao executar o app pela primeira vez.')).toBeTruthy();
  });

  it('clears all data a second after the confirmation and stays open with the failure text', async () => {
    const fake = shell({ 'plugin:dialog|ask': () => true });
    const { deps } = makeDeps();
    deps.clearAllDataAndExit = vi.fn(async () => {
      throw new Error('Erro ao limpar dados: banco ocupado');
    });
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      renderView(deps);
      fireEvent.click(button('Limpar Todos os Dados'));
      await waitFor(() => expect(toasts.success).toHaveBeenCalledWith('Limpando dados... O aplicativo será encerrado.', { duration: 1500 }));
      const message = String(fake.callsOf('plugin:dialog|ask')[0].message);
      expect(message.split('\n')).toHaveLength(13);
      expect(deps.clearAllDataAndExit).not.toHaveBeenCalled();
      await act(async () => vi.advanceTimersByTime(CLEAR_ALL_DELAY_MS));
      await waitFor(() => expect(toasts.error).toHaveBeenCalledWith('Erro ao limpar dados: banco ocupado'));
    } finally {
      vi.useRealTimers();
    }
  });
});
