import { useCallback, useLayoutEffect, useMemo, useState } from 'react';
import { CANCELLABLE, refreshSelectionStatuses, selectedWithStatus, type UploadsQueryParams } from '@/lib/uploadsQuery';
import { type BasePaginatedResult, DEFAULT_PAGE_SIZE, emptyPaginatedResult } from '@/types/pagination';
import type { UploadEntryPaginated } from '@/types/queue';
import { useActiveListRefresh } from '@/hooks/useActiveListRefresh';
import { useLatestQuery } from '@/hooks/useLatestQuery';
import { onUploads, queryUploadsPage } from '@/services/queueService';

/**
 * Every target's uploads, page by page, with a selection and its batch actions. The selection
 * spans pages, so each selected id keeps the status it was last seen with.
 */
export function useUploadsPaginated(initial: Partial<UploadsQueryParams> = {}) {
  const [params, setParams] = useState<UploadsQueryParams>(() => ({ page: 1, per_page: DEFAULT_PAGE_SIZE, ...initial }));
  const [selection, setSelection] = useState<Map<string, string>>(() => new Map());

  const {
    data,
    isLoading,
    error,
    refresh: fetchPage,
  } = useLatestQuery({
    queryKey: ['uploads', 'all', params],
    load: () => queryUploadsPage<BasePaginatedResult<UploadEntryPaginated>>(params),
    toData: (answer: BasePaginatedResult<UploadEntryPaginated>) => ({ ...answer, items: answer?.items ?? [] }),
    initial: emptyPaginatedResult<UploadEntryPaginated>(),
    carryOver: true,
    onError: (e) => console.error('[useUploadsPaginated] falha ao buscar uploads:', e),
  });
  // Each answer refreshes the statuses the selected rows were last seen with, before it is drawn.
  useLayoutEffect(() => {
    setSelection((s) => (s.size === 0 ? s : refreshSelectionStatuses(s, data.items)));
  }, [data]);

  useActiveListRefresh(data.items, fetchPage);

  const toggleSelection = useCallback(
    (id: string) =>
      setSelection((s) => {
        const next = new Map(s);
        if (!next.delete(id)) next.set(id, data.items.find((i) => i.id === id)?.status ?? '');
        return next;
      }),
    [data.items],
  );
  const selectAll = useCallback(() => setSelection(new Map(data.items.map((i) => [i.id, i.status]))), [data.items]);
  const clearSelection = useCallback(() => setSelection(new Map()), []);
  const selectedIds = useMemo(() => new Set(selection.keys()), [selection]);

  const batch = useCallback(
    async (command: 'cancel_uploads_batch' | 'retry_uploads_batch', uploadIds: string[]) => {
      if (uploadIds.length === 0) return 0;
      try {
        const count = await onUploads(command, uploadIds);
        setSelection(new Map());
        await fetchPage();
        return count;
      } catch (e) {
        console.error(`[useUploadsPaginated] ${command} falhou:`, e);
        throw e;
      }
    },
    [fetchPage],
  );
  // Only pending and retrying uploads can be cancelled: those are the ids a confirmation counts.
  const cancelSelected = useCallback(
    () => batch('cancel_uploads_batch', selectedWithStatus(selection, CANCELLABLE)),
    [batch, selection],
  );
  const retrySelected = useCallback(() => batch('retry_uploads_batch', [...selection.keys()]), [batch, selection]);

  const goToPage = useCallback((page: number) => setParams((p) => ({ ...p, page })), []);
  const setFilters = useCallback((filters: Partial<UploadsQueryParams>) => setParams((p) => ({ ...p, ...filters, page: 1 })), []);
  const clearFilters = useCallback(() => setParams((p) => ({ page: 1, per_page: p.per_page })), []);

  return {
    data,
    isLoading,
    error,
    params,
    goToPage,
    setFilters,
    clearFilters,
    refresh: fetchPage,
    selection,
    selectedIds,
    toggleSelection,
    selectAll,
    clearSelection,
    cancelSelected,
    retrySelected,
  };
}
