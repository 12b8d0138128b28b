import { keepPreviousData, useQuery } from '@tanstack/react-query';
import { useCallback, useState } from 'react';
import type { MonitoringFileDetails } from '@/types/monitoring';
import { type BasePaginatedResult, DEFAULT_PAGE_SIZE, emptyPaginatedResult } from '@/types/pagination';
import { fetchErrorText } from '@/hooks/usePolling';
import { queryMonitoringFilesPage } from '@/services/monitoringService';

export type MonitoringFilesMode = 'discovered' | 'ignored' | 'active' | 'enqueued' | 'uploading' | 'uploaded' | 'failed';

export interface MonitoringFilesFilters {
  search?: string;
  status?: string;
  media_type?: 'photo' | 'video';
  order_by?: 'file_name' | 'file_size' | 'created_at' | 'status';
  order_dir?: 'ASC' | 'DESC';
}

const DEFAULT_ORDER: MonitoringFilesFilters = { order_by: 'created_at', order_dir: 'DESC' };

export function useMonitoringFilesPaginated(
  targetId: string | null | undefined,
  mode: MonitoringFilesMode,
  options: { initialPage?: number; perPage?: number; enabled?: boolean } = {},
) {
  const [page, setPage] = useState(options.initialPage ?? 1);
  const [perPage, setPerPageState] = useState(options.perPage ?? DEFAULT_PAGE_SIZE);
  const [filters, setFiltersState] = useState<MonitoringFilesFilters>(DEFAULT_ORDER);
  const params = { target_id: targetId, mode, page, per_page: perPage, ...filters };

  const query = useQuery({
    queryKey: ['monitoring-files-paginated', targetId, mode, page, perPage, filters],
    queryFn: () =>
      queryMonitoringFilesPage<BasePaginatedResult<MonitoringFileDetails>>(params),
    enabled: (options.enabled ?? true) && Boolean(targetId),
    staleTime: 30_000,
    gcTime: 300_000,
    placeholderData: keepPreviousData,
  });

  const result = query.data ?? emptyPaginatedResult<MonitoringFileDetails>(page, perPage);
  const totalPages = result.total_pages;

  const goToPage = useCallback((next: number) => setPage(Math.max(1, next)), []);
  const nextPage = useCallback(() => setPage((p) => (p < totalPages ? p + 1 : p)), [totalPages]);
  const prevPage = useCallback(() => setPage((p) => (p > 1 ? p - 1 : p)), []);
  const setFilters = useCallback((next: Partial<MonitoringFilesFilters>) => {
    setFiltersState((f) => ({ ...f, ...next }));
    setPage(1);
  }, []);
  const setPerPage = useCallback((next: number) => {
    setPerPageState(Math.max(1, next));
    setPage(1);
  }, []);
  const clearFilters = useCallback(() => {
    setFiltersState(DEFAULT_ORDER);
    setPage(1);
  }, []);

  return {
    data: result,
    items: result.items,
    total: result.total,
    totalPages,
    currentPage: page,
    perPage,
    isLoading: query.isLoading,
    isFetching: query.isFetching,
    error: query.error ? fetchErrorText(query.error) : null,
    filters,
    params,
    goToPage,
    nextPage,
    prevPage,
    setFilters,
    setPerPage,
    clearFilters,
    refresh: query.refetch,
  };
}
