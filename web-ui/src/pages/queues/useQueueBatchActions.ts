import { toast } from 'sonner';
import type { useUploadsPaginated } from '@/pages/queues/useUploadsPaginated';
import i18n from '@/i18n';
import { tError } from '@/lib/errorMessage';
import { ask } from '@/lib/shell';
import { showToast } from '@/lib/toastMessage';
import { cancelOutcome, clearOutcome, retryOutcome } from '@/lib/uploadsQuery';
import * as queueService from '@/services/queueService';

interface Chosen {
  toClear: string[];
  toRetry: string[];
  toCancel: string[];
}

/**
 * The global queue's batch buttons: clear the failures, retry, cancel; on the chosen rows when
 * there are, else on every row the filters show. `failures` counts the shown failures.
 */
export function useQueueBatchActions(uploads: ReturnType<typeof useUploadsPaginated>, failures: number, { toClear, toRetry, toCancel }: Chosen) {
  const { params, refresh, selection } = uploads;
  const hasSelection = selection.size > 0;
  const afterBatch = async () => {
    uploads.clearSelection();
    await refresh();
  };

  const clearFailures = async () => {
    const count = hasSelection ? toClear.length : failures;
    if (count === 0) return void toast.info(i18n.t('Nenhuma falha para limpar'));
    const scope = i18n.t(hasSelection ? 'selecionada(s)' : 'da fila');
    const yes = await ask(i18n.t('Deseja remover {{count}} falha(s) {{scope}}?', { count, scope }), {
      title: i18n.t('Limpar Falhas'),
      kind: 'warning',
      okLabel: i18n.t('Sim, Limpar'),
      cancelLabel: i18n.t('Não'),
    });
    if (!yes) return;
    try {
      const k = hasSelection
        ? await queueService.onUploads('clear_failed_uploads_batch', toClear)
        : await queueService.clearFailedUploads(params);
      showToast(clearOutcome(k));
      await afterBatch();
    } catch (e) {
      toast.error(tError(e, 'Erro ao limpar falhas'));
    }
  };

  const retry = async () => {
    if (hasSelection && toRetry.length === 0) {
      return void toast.warning(i18n.t('Selecione pelo menos um upload falhado para retentar'));
    }
    try {
      if (hasSelection) {
        showToast(retryOutcome(await uploads.retrySelected()));
      } else {
        showToast(retryOutcome(await queueService.retryFailedUploads(params)));
        await afterBatch();
      }
    } catch (e) {
      toast.error(tError(e, 'Erro ao retentar uploads'));
    }
  };

  const cancel = async () => {
    const n = toCancel.length;
    if (n === 0) return void toast.warning(i18n.t('Selecione pelo menos um upload para cancelar'));
    const yes = await ask(i18n.t('Deseja cancelar {{count}} upload(s) selecionado(s)?', { count: n }), {
      title: i18n.t('Cancelar Uploads'),
      kind: 'warning',
      okLabel: i18n.t('Sim, Cancelar'),
      cancelLabel: i18n.t('Não'),
    });
    if (!yes) return;
    try {
      showToast(cancelOutcome(n, await uploads.cancelSelected()));
    } catch (e) {
      toast.error(tError(e, 'Erro ao cancelar uploads'));
    }
  };

  return { clearFailures, retry, cancel };
}
