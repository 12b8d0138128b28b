import type { BasePaginatedResult, BasePaginationParams } from '@/types/pagination';
import type { SystemLogRecord, SystemLogsQueryParams } from '@/types/systemLogs';
import { usePaginatedQuery } from './usePaginatedQuery';

/** An answer without an item list reads as an empty page. */
const asPage = <T,>(answer: unknown): BasePaginatedResult<T> => {
  const page = (answer ?? {}) as Partial<BasePaginatedResult<T>>;
  return {
    items: Array.isArray(page.items) ? page.items : [],
    total: page.total ?? 0,
    page: page.page ?? 1,
    per_page: page.per_page ?? 50,
    total_pages: page.total_pages ?? 0,
  };
};
const always = () => true;

export function useLogsPaginated<T = Record<string, unknown>>(initialParams: Partial<BasePaginationParams> = {}) {
  return usePaginatedQuery<T>({ command: 'query_logs_paginated', initialParams, validateResult: always, transformResult: asPage });
}

export function useSystemLogsPaginated(initialParams: Partial<SystemLogsQueryParams> = {}) {
  return usePaginatedQuery<SystemLogRecord, BasePaginationParams & Partial<SystemLogsQueryParams>>({
    command: 'query_system_logs_paginated',
    initialParams,
    validateResult: always,
    transformResult: asPage,
  });
}
