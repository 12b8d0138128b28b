import { useCallback, useMemo, useState } from 'react';
import {
  type BasePaginatedResult,
  type BasePaginationParams,
  DEFAULT_PAGE_SIZE,
  emptyPaginatedResult,
} from '@/types/pagination';
import { useLatestQuery } from './useLatestQuery';
import { queryPage } from '@/services/logService';

export interface UsePaginatedQueryOptions<T, P extends BasePaginationParams> {
  command: string;
  initialParams?: Partial<P>;
  transformResult?: (answer: unknown) => BasePaginatedResult<T>;
  validateResult?: (answer: unknown) => boolean;
}

export interface PaginatedQueryResult<T, P> {
  data: BasePaginatedResult<T>;
  isLoading: boolean;
  error: string | null;
  params: P;
  goToPage: (page: number) => void;
  setFilters: (filters: Partial<P>) => void;
  clearFilters: () => void;
  refresh: () => Promise<void>;
}

const hasItemList = (answer: unknown) =>
  typeof answer === 'object' && answer !== null && Array.isArray((answer as { items?: unknown }).items);

export function usePaginatedQuery<T, P extends BasePaginationParams = BasePaginationParams>({
  command,
  initialParams,
  transformResult,
  validateResult,
}: UsePaginatedQueryOptions<T, P>): PaginatedQueryResult<T, P> {
  const [params, setParams] = useState<P>(() => ({ page: 1, per_page: DEFAULT_PAGE_SIZE, ...initialParams }) as P);
  const page = params.page || 1;
  const perPage = params.per_page || DEFAULT_PAGE_SIZE;
  const failedPage = useMemo(() => emptyPaginatedResult<T>(page, perPage), [page, perPage]);
  // transformResult and validateResult are read as they are when the answer arrives
  const { data, isLoading, error, refresh } = useLatestQuery({
    queryKey: ['paginated', command, params],
    load: () => queryPage(command, { ...params, page, per_page: perPage }),
    toData: (answer: unknown) => {
      if (validateResult ? validateResult(answer) : hasItemList(answer)) {
        return transformResult ? transformResult(answer) : (answer as BasePaginatedResult<T>);
      }
      console.warn(`[usePaginatedQuery] resposta inválida de ${command}:`, answer);
      return emptyPaginatedResult<T>(page, perPage);
    },
    initial: emptyPaginatedResult<T>(),
    carryOver: true,
    failed: failedPage,
    onError: (e) => console.error(`[usePaginatedQuery] ${command} falhou:`, e),
  });

  const goToPage = useCallback((page: number) => setParams((p) => ({ ...p, page })), []);
  const setFilters = useCallback((filters: Partial<P>) => setParams((p) => ({ ...p, ...filters, page: 1 })), []);
  const clearFilters = useCallback(() => setParams((p) => ({ page: 1, per_page: p.per_page }) as P), []);

  return { data, isLoading, error, params, goToPage, setFilters, clearFilters, refresh };
}
