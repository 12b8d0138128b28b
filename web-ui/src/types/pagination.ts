export interface BasePaginatedResult<T> {
  items: T[];
  total: number;
  page: number;
  per_page: number;
  total_pages: number;
}

export interface BasePaginationParams {
  page?: number;
  per_page?: number;
  search?: string;
  [filter: string]: unknown;
}

export const DEFAULT_PAGE_SIZE = 50;

export function emptyPaginatedResult<T>(page = 1, perPage = DEFAULT_PAGE_SIZE): BasePaginatedResult<T> {
  return { items: [], total: 0, page, per_page: perPage, total_pages: 0 };
}
