import { useCallback, useEffect, useState } from 'react';
import { invoke } from '@/lib/shell';
import { type BasePaginatedResult, DEFAULT_PAGE_SIZE, emptyPaginatedResult } from '@/types/pagination.types';
import type { QueueItemsQueryParams, UploadEntryPaginated } from '@/types/queue.types';
import { useActiveListRefresh } from './useActiveListRefresh';
import { fetchErrorText, useSequenceGuard } from './usePolling';

type UploadsParams = Omit<QueueItemsQueryParams, 'page' | 'per_page'> & { page: number; per_page: number };

/** Every target's uploads, page by page, with a selection and its batch actions. */
export function useUploadsPaginated(initial: Partial<UploadsParams> = {}) {
  const [params, setParams] = useState<UploadsParams>(() => ({ page: 1, per_page: DEFAULT_PAGE_SIZE, ...initial }));
  const [data, setData] = useState<BasePaginatedResult<UploadEntryPaginated>>(() =>
    emptyPaginatedResult<UploadEntryPaginated>(),
  );
  const [isLoading, setIsLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [selectedIds, setSelectedIds] = useState<Set<string>>(() => new Set());
  const guard = useSequenceGuard();

  const key = JSON.stringify(params);
  const fetchPage = useCallback(async () => {
    const seq = guard.begin();
    setIsLoading(true);
    setError(null);
    try {
      const answer = await invoke<BasePaginatedResult<UploadEntryPaginated>>('query_uploads_paginated', {
        params: JSON.parse(key),
      });
      if (guard.accept(seq)) setData({ ...answer, items: answer?.items ?? [] });
    } catch (e) {
      if (!guard.accept(seq)) return;
      console.error('[useUploadsPaginated] falha ao buscar uploads:', e);
      setError(fetchErrorText(e));
    } finally {
      if (guard.isLatest(seq)) setIsLoading(false);
    }
  }, [key]);

  useEffect(() => {
    void fetchPage();
    return guard.invalidate;
  }, [fetchPage]);

  useActiveListRefresh(data.items, fetchPage);

  const toggleSelection = useCallback(
    (id: string) =>
      setSelectedIds((s) => {
        const next = new Set(s);
        if (!next.delete(id)) next.add(id);
        return next;
      }),
    [],
  );
  const selectAll = useCallback(() => setSelectedIds(new Set(data.items.map((i) => i.id))), [data.items]);
  const clearSelection = useCallback(() => setSelectedIds(new Set()), []);

  const batch = useCallback(
    async (command: 'cancel_uploads_batch' | 'retry_uploads_batch') => {
      if (selectedIds.size === 0) return 0;
      try {
        const count = await invoke<number>(command, { uploadIds: [...selectedIds] });
        setSelectedIds(new Set());
        await fetchPage();
        return count;
      } catch (e) {
        console.error(`[useUploadsPaginated] ${command} falhou:`, e);
        throw e;
      }
    },
    [selectedIds, fetchPage],
  );
  const cancelSelected = useCallback(() => batch('cancel_uploads_batch'), [batch]);
  const retrySelected = useCallback(() => batch('retry_uploads_batch'), [batch]);

  const goToPage = useCallback((page: number) => setParams((p) => ({ ...p, page })), []);
  const setFilters = useCallback((filters: Partial<UploadsParams>) => setParams((p) => ({ ...p, ...filters, page: 1 })), []);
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
    selectedIds,
    toggleSelection,
    selectAll,
    clearSelection,
    cancelSelected,
    retrySelected,
  };
}
