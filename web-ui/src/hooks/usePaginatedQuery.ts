import { useCallback, useState } from 'react';
import {
  type BasePaginatedResult,
  type BasePaginationParams,
  DEFAULT_PAGE_SIZE,
  emptyPaginatedResult,
} from '@/types/pagination';
import { useLatestFetch } from './useLatestFetch';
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
  const [data, setData] = useState<BasePaginatedResult<T>>(() => emptyPaginatedResult<T>());
  const page = params.page || 1;
  const perPage = params.per_page || DEFAULT_PAGE_SIZE;
  // transformResult and validateResult are read as they are when the query changes
  const { isLoading, error, run } = useLatestFetch(
    `${command} ${JSON.stringify(params)}`,
    () => queryPage(command, { ...params, page, per_page: perPage }),
    (answer) => {
      const valid = validateResult ? validateResult(answer) : hasItemList(answer);
      if (valid) {
        setData(transformResult ? transformResult(answer) : (answer as BasePaginatedResult<T>));
      } else {
        console.warn(`[usePaginatedQuery] resposta inválida de ${command}:`, answer);
        setData(emptyPaginatedResult<T>(page, perPage));
      }
    },
    (e) => {
      console.error(`[usePaginatedQuery] ${command} falhou:`, e);
      setData(emptyPaginatedResult<T>(page, perPage));
    },
  );

  const goToPage = useCallback((page: number) => setParams((p) => ({ ...p, page })), []);
  const setFilters = useCallback((filters: Partial<P>) => setParams((p) => ({ ...p, ...filters, page: 1 })), []);
  const clearFilters = useCallback(() => setParams((p) => ({ page: 1, per_page: p.per_page }) as P), []);

  return { data, isLoading, error, params, goToPage, setFilters, clearFilters, refresh: run };
}
