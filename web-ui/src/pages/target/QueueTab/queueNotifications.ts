import { tKey } from '@/i18n/keys';
import type { ToastMessage } from '@/lib/uploadsQuery';

export interface ClearCompletedSummary {
  deletedCount: number;
  completedCount: number;
  failedCount: number;
  cancelledCount?: number;
  hasActiveFilters: boolean;
}

/**
 * The text after clearing finished uploads. The split is only claimed when the counters on screen
 * were unfiltered and add up to what was deleted. Not a dictionary key: it is built from counts.
 */
export function buildClearCompletedToastMessage({
  deletedCount,
  completedCount,
  failedCount,
  cancelledCount = 0,
  hasActiveFilters,
}: ClearCompletedSummary): string {
  if (!hasActiveFilters && deletedCount === completedCount + failedCount + cancelledCount) {
    const cancelled = cancelledCount > 0 ? `, ${cancelledCount} cancelados` : '';
    return `${deletedCount} item(ns) removido(s) da fila (${completedCount} concluídos, ${failedCount} falhados${cancelled})`;
  }
  return `${deletedCount} item(ns) removido(s) da fila`;
}

/** The toast after retrying `selected` uploads of which `retried` went back to the queue. */
export function retrySelectionToast(retried: number, selected: number): ToastMessage {
  if (retried <= 0) {
    return {
      kind: 'info',
      title: tKey('Nenhum upload selecionado pode ser retentado'),
      description: tKey('Apenas uploads com status "falhado" podem ser retentados'),
    };
  }
  const success: ToastMessage = { kind: 'success', title: tKey('{{count}} upload(s) retentado(s)'), titleCount: retried };
  if (retried >= selected) return success;
  return {
    ...success,
    description: tKey('{{count}} item(ns) ignorado(s) (apenas falhados podem ser retentados)'),
    descriptionCount: selected - retried,
  };
}
