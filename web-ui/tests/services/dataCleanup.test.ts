import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { EXIT_DELAY_MS } from '@/services/dataCleanupService';
import { clearAllDataAndExit } from '@/store/dataCleanup';
import { useAuthStore } from '@/store/authStore';
import { scriptShell } from '../support/scripted';

const ana = { id: 2001, nome: 'Ana Fotógrafa', email: 'ana@estudio.com.br', created_at: '', updated_at: '' };

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout'] });
  localStorage.setItem('tovrel_locale', 'pt');
  localStorage.setItem('tovrel-dev-mode', '{"state":{"isActive":true}}');
});
afterEach(() => {
  vi.useRealTimers();
  useAuthStore.setState({ user: null, isAuthenticated: false });
});

describe('clearAllDataAndExit', () => {
  it('without a signed-in user fails and deletes nothing', async () => {
    const shell = scriptShell({});
    await expect(clearAllDataAndExit()).rejects.toThrow(
      'Erro ao limpar dados: Usuário não autenticado. Não é possível limpar dados sem user_id.',
    );
    expect(shell.calls).toHaveLength(0);
    expect(localStorage.length).toBe(2);
  });

  it('a failed database reset stops before the local storage and the sign-out', async () => {
    useAuthStore.setState({ user: ana, isAuthenticated: true });
    const shell = scriptShell({ reset_database_command: () => Promise.reject('Erro ao remover banco: busy') });
    await expect(clearAllDataAndExit()).rejects.toThrow('Erro ao limpar dados: Erro ao remover banco: busy');
    expect(shell.calls.map((c) => c.cmd)).toEqual(['reset_database_command']);
    expect(localStorage.length).toBe(2);
    expect(useAuthStore.getState().isAuthenticated).toBe(true);
  });

  it('resets the database, empties the local storage, signs out, deletes the token and exits 500 ms later', async () => {
    useAuthStore.setState({ user: ana, isAuthenticated: true });
    const shell = scriptShell({
      reset_database_command: () => 'Banco de dados resetado com sucesso',
      get_token: () => Promise.reject('Token não encontrado'),
      delete_token: () => Promise.reject('Token não encontrado'),
      // The program ends while answering: its request dies with it.
      exit_app: () => Promise.reject('bridge closed'),
    });
    await clearAllDataAndExit();
    expect(shell.callsOf('reset_database_command')).toEqual([{ userId: '2001' }]);
    expect(localStorage.length).toBe(0);
    expect(useAuthStore.getState().isAuthenticated).toBe(false);
    expect(shell.callsOf('delete_token').length).toBeGreaterThanOrEqual(1);
    expect(shell.callsOf('exit_app')).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(EXIT_DELAY_MS);
    expect(shell.callsOf('exit_app')).toHaveLength(1);
  });
});
