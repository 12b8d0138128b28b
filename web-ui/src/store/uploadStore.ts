import { toast } from 'sonner';
import { create } from 'zustand';
import i18n from '@/i18n';
import { tKey } from '@/i18n/keys';
import { clearTargetQueue, deleteQueueItem, retryQueueItem, type TargetClearCommand } from '@/services/queueService';

export type TargetKind = 'album' | 'evento';

export interface CurrentTarget {
  type: TargetKind;
  id: string;
  folderId?: string | number;
}

interface UploadState {
  currentTarget: CurrentTarget | null;
  setTarget(type: TargetKind, id: string, folderId?: string | number, name?: string): void;
  removeFile(uploadId: string): Promise<void>;
  retryFile(uploadId: string): Promise<void>;
  /** Each answers whether its command succeeded. */
  clearCompleted(): Promise<boolean>;
  clearPending(): Promise<boolean>;
  /** `alreadyRemoved`: rows the caller deleted one by one just before, reported with the rest. */
  clearAll(alreadyRemoved?: number): Promise<boolean>;
}

const messageOf = (error: unknown): string | undefined => {
  const message = (error as { message?: unknown } | null)?.message;
  return typeof message === 'string' && message !== '' ? message : undefined;
};

/** Runs one clear command for the open target; its toast comes only after it answered. */
// i18n-dynamic: the callers mark both texts
async function clearQueue(
  target: CurrentTarget | null,
  command: TargetClearCommand,
  successKey: string,
  failureKey: string,
  alreadyRemoved = 0,
): Promise<boolean> {
  if (!target) return false;
  try {
    const answer = await clearTargetQueue(command, target.id);
    const count = (typeof answer === 'number' ? answer : 0) + alreadyRemoved;
    if (count > 0) toast.success(i18n.t(successKey, { count }));
    return true;
  } catch (e) {
    console.error(`[UploadStore] ${command} falhou:`, e);
    toast.error(i18n.t(failureKey));
    return false;
  }
}

export const useUploadStore = create<UploadState>()((set, get) => ({
  currentTarget: null,

  setTarget(type, id, folderId) {
    // Remote ids are opaque texts; a number here means a caller lost the real id.
    if (typeof id !== 'string') throw new Error(`ID do target deve ser texto, recebido ${typeof id}`);
    set({ currentTarget: folderId === undefined ? { type, id } : { type, id, folderId } });
  },

  async removeFile(uploadId) {
    try {
      await deleteQueueItem(uploadId);
    } catch (e) {
      console.error('[UploadStore] erro ao remover arquivo da fila:', e);
    }
  },

  async retryFile(uploadId) {
    try {
      await retryQueueItem(uploadId);
      toast.info(i18n.t('Arquivo reenfileirado para retry'));
    } catch (e) {
      console.error('[UploadStore] erro ao reenviar arquivo:', e);
      toast.error(messageOf(e) ?? i18n.t('Erro ao tentar reenviar arquivo'));
    }
  },

  clearCompleted: () =>
    clearQueue(get().currentTarget, 'clear_completed_and_failed', tKey('{{count}} item(ns) removido(s) da fila'), tKey('Erro ao limpar fila')),
  clearPending: () =>
    clearQueue(get().currentTarget, 'clear_pending_items', tKey('{{count}} item(ns) pendente(s) removido(s)'), tKey('Erro ao limpar pendentes')),
  clearAll: (alreadyRemoved = 0) =>
    clearQueue(get().currentTarget, 'clear_target_queue', tKey('Fila limpa: {{count}} item(ns) removido(s)'), tKey('Erro ao limpar fila'), alreadyRemoved),
}));
