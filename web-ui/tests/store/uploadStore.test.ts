import { beforeEach, describe, expect, it, vi } from 'vitest';
import { toast } from 'sonner';
import { useUploadStore } from '@/store/uploadStore';
import { deferred, scriptShell } from '../support/scripted';

vi.mock('sonner', () => ({ toast: { info: vi.fn(), success: vi.fn(), error: vi.fn(), warning: vi.fn() } }));

const store = () => useUploadStore.getState();
beforeEach(() => {
  useUploadStore.setState({ currentTarget: null });
  vi.mocked(toast.success).mockClear();
  vi.mocked(toast.error).mockClear();
  vi.mocked(toast.info).mockClear();
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

describe('setTarget', () => {
  it('keeps kind, text id and folder, and refuses a numeric id', () => {
    store().setTarget('evento', '981', 7);
    expect(store().currentTarget).toEqual({ type: 'evento', id: '981', folderId: 7 });
    expect(() => store().setTarget('album', 42 as unknown as string)).toThrow();
    expect(store().currentTarget).toEqual({ type: 'evento', id: '981', folderId: 7 });
  });
});

describe('queue actions', () => {
  it.each([
    ['clearCompleted', 'clear_completed_and_failed', '3 item(ns) removido(s) da fila', 'Erro ao limpar fila'],
    ['clearPending', 'clear_pending_items', '3 item(ns) pendente(s) removido(s)', 'Erro ao limpar pendentes'],
    ['clearAll', 'clear_target_queue', 'Fila limpa: 3 item(ns) removido(s)', 'Erro ao limpar fila'],
  ] as const)('%s toasts the count only once %s answered, nothing at 0, its error on failure', async (action, cmd, success, failure) => {
    const answer = deferred<number>();
    const shell = scriptShell({ [cmd]: () => answer.promise });
    store().setTarget('album', '42');
    const running = store()[action]();
    await Promise.resolve();
    expect(toast.success).not.toHaveBeenCalled();
    answer.resolve(3);
    await running;
    expect(shell.callsOf(cmd)).toEqual([{ targetId: '42' }]);
    expect(toast.success).toHaveBeenCalledWith(success);

    scriptShell({ [cmd]: () => 0 });
    await store()[action]();
    expect(toast.success).toHaveBeenCalledTimes(1);

    scriptShell({ [cmd]: () => Promise.reject('database is locked') });
    await store()[action]();
    expect(toast.error).toHaveBeenCalledWith(failure);
  });

  it('clear actions do nothing without a target', async () => {
    const shell = scriptShell({});
    await store().clearAll();
    await store().clearPending();
    await store().clearCompleted();
    expect(shell.calls).toHaveLength(0);
    expect(toast.error).not.toHaveBeenCalled();
  });

  it.each([
    ['an error with a message', { message: 'Upload não encontrado' }, 'Upload não encontrado'],
    ['a bare text', 'boom', 'Erro ao tentar reenviar arquivo'],
  ])('retryFile toasts %s', async (_, error, text) => {
    scriptShell({ retry_queue_item: () => Promise.reject(error) });
    await store().retryFile('5');
    expect(toast.error).toHaveBeenCalledWith(text);
    scriptShell({ retry_queue_item: () => null });
    await store().retryFile('5');
    expect(toast.info).toHaveBeenCalledWith('Arquivo reenfileirado para retry');
  });

  it('removeFile never throws', async () => {
    const shell = scriptShell({ delete_queue_item: () => Promise.reject('boom') });
    await expect(store().removeFile('9')).resolves.toBeUndefined();
    expect(shell.callsOf('delete_queue_item')).toEqual([{ id: '9' }]);
  });
});
