import { useCallback, useState } from 'react';

export interface PaginationState {
  page: number;
  perPage: number;
}

/** Page and filter state of lists paged by the web service. */
export function usePaginationHandlers<F>(options: { initialPagination?: Partial<PaginationState>; initialFilters: F }) {
  const [pagination, setPagination] = useState<PaginationState>({ page: 1, perPage: 24, ...options.initialPagination });
  const [filters, setFilters] = useState<F>(options.initialFilters);

  const handleFilterChange = useCallback((next: F) => {
    setFilters(next);
    setPagination((p) => ({ ...p, page: 1 }));
  }, []);
  const handlePageChange = useCallback((page: number) => setPagination((p) => ({ ...p, page })), []);
  const handlePerPageChange = useCallback((perPage: number) => setPagination({ page: 1, perPage }), []);
  const resetPagination = useCallback(() => setPagination((p) => ({ ...p, page: 1 })), []);

  return { pagination, filters, handleFilterChange, handlePageChange, handlePerPageChange, resetPagination };
}
