import { useCallback, useEffect, useState } from 'react';
import { invoke } from '@/lib/shell';
import {
  type BasePaginatedResult,
  type BasePaginationParams,
  DEFAULT_PAGE_SIZE,
  emptyPaginatedResult,
} from '@/types/pagination.types';
import { fetchErrorText, useSequenceGuard } from './usePolling';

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
  const [isLoading, setIsLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const guard = useSequenceGuard();
  const key = JSON.stringify(params);

  const fetchPage = useCallback(async () => {
    const sent = JSON.parse(key) as P;
    const page = sent.page || 1;
    const perPage = sent.per_page || DEFAULT_PAGE_SIZE;
    const seq = guard.begin();
    setIsLoading(true);
    setError(null);
    try {
      const answer = await invoke(command, { params: { ...sent, page, per_page: perPage } });
      if (!guard.accept(seq)) return;
      const valid = validateResult ? validateResult(answer) : hasItemList(answer);
      if (valid) {
        setData(transformResult ? transformResult(answer) : (answer as BasePaginatedResult<T>));
      } else {
        console.warn(`[usePaginatedQuery] resposta inválida de ${command}:`, answer);
        setData(emptyPaginatedResult<T>(page, perPage));
      }
    } catch (e) {
      if (!guard.accept(seq)) return;
      console.error(`[usePaginatedQuery] ${command} falhou:`, e);
      setError(fetchErrorText(e));
      setData(emptyPaginatedResult<T>(page, perPage));
    } finally {
      if (guard.isLatest(seq)) setIsLoading(false);
    }
    // transformResult and validateResult are read as they are at the fetch
  }, [key, command]);

  useEffect(() => {
    void fetchPage();
    return guard.invalidate;
  }, [fetchPage]);

  const goToPage = useCallback((page: number) => setParams((p) => ({ ...p, page })), []);
  const setFilters = useCallback((filters: Partial<P>) => setParams((p) => ({ ...p, ...filters, page: 1 })), []);
  const clearFilters = useCallback(() => setParams((p) => ({ page: 1, per_page: p.per_page }) as P), []);

  return { data, isLoading, error, params, goToPage, setFilters, clearFilters, refresh: fetchPage };
}
