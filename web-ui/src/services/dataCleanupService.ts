import { getErrorMessage } from '@/lib/errorMessage';
import { logger } from '@/lib/logging';
import { invoke } from '@/lib/shell';
import { resetDatabase } from './databaseService';
import { exitApp } from './systemService';

export const EXIT_DELAY_MS = 500;

const failure = (e: unknown) => new Error(`Erro ao limpar dados: ${getErrorMessage(e, 'erro desconhecido')}`);

export const dataCleanupService = {
  /** Deletes the user's database and every local key, signs `user` out and ends the program. */
  async clearAllDataAndExit(user: { id: string | number } | null, logout: () => Promise<void>): Promise<void> {
    if (!user) throw failure(new Error('Usuário não autenticado. Não é possível limpar dados sem user_id.'));
    try {
      const answer = await resetDatabase(String(user.id));
      logger.info('[Cleanup] banco de dados resetado', { answer });
    } catch (e) {
      throw failure(e);
    }
    try {
      localStorage.clear();
    } catch (e) {
      throw failure(new Error(`Erro ao limpar localStorage: ${getErrorMessage(e, 'erro desconhecido')}`));
    }
    try {
      await logout();
    } catch (e) {
      logger.info('[Cleanup] logout falhou', { error: String(e) });
    }
    try {
      await invoke('delete_token');
    } catch (e) {
      logger.info('[Cleanup] delete_token falhou', { error: String(e) });
    }
    setTimeout(() => void exitApp().catch(() => {}), EXIT_DELAY_MS);
  },
};
