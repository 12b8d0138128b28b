import { useCallback, useEffect, useState } from 'react';
import { type BasePaginatedResult, DEFAULT_PAGE_SIZE, emptyPaginatedResult } from '@/types/pagination';
import type { QueueItem, QueueItemsQueryParams, UploadEntryPaginated } from '@/types/queue';
import { useActiveListRefresh } from '@/hooks/useActiveListRefresh';
import { useLatestQuery } from '@/hooks/useLatestQuery';
import { queryUploadsPage } from '@/services/queueService';

// Sent only when set: an empty text, 0 or false is not a filter.
const OPTIONAL_FILTERS = [
  'status',
  'search',
  'order_by',
  'order_dir',
  'monitoring_only',
  'manual_only',
  'date_from',
  'date_to',
  'min_size',
  'max_size',
  'media_type',
] as const satisfies readonly (keyof QueueItemsQueryParams)[];

export function queueItemsRequest(params: QueueItemsQueryParams): Record<string, unknown> {
  const sent: Record<string, unknown> = { page: params.page, per_page: params.per_page, target_id: params.target_id };
  for (const key of OPTIONAL_FILTERS) if (params[key]) sent[key] = params[key];
  return sent;
}

const orNull = <T,>(value: T | null | undefined) => value ?? null;

export function toQueueItem(row: UploadEntryPaginated): QueueItem {
  return {
    id: row.id,
    target_id: row.target_id,
    target_name: row.target_name || 'Álbum',
    target_type: 'album',
    file_id: orNull(row.file_id),
    folder_id: null,
    folder_name: orNull(row.folder_name),
    subfolder: orNull(row.subfolder),
    file_name: row.file_name,
    file_path: row.file_path,
    file_size: row.file_size,
    file_mime: orNull(row.file_mime),
    file_extension: null,
    media_type: orNull(row.media_type),
    checksum: null,
    status: row.status,
    progress: row.progress,
    retries: row.retries,
    error: orNull(row.error),
    error_user_message: orNull(row.error_user_message),
    error_kind: orNull(row.error_kind),
    discovered_at: orNull(row.discovered_at),
    upload_started_at: orNull(row.upload_started_at),
    uploaded_at: orNull(row.uploaded_at),
    monitoring_id: orNull(row.monitoring_id),
  };
}

/** One target's upload queue, page by page. */
export function useQueueItemsPaginated(targetId: string | null | undefined, initial: Partial<QueueItemsQueryParams> = {}) {
  const [params, setParams] = useState<QueueItemsQueryParams>(() => ({
    target_id: targetId ?? undefined,
    page: 1,
    per_page: DEFAULT_PAGE_SIZE,
    ...initial,
  }));

  useEffect(() => {
    setParams((p) => (p.target_id === (targetId ?? undefined) ? p : { ...p, target_id: targetId ?? undefined, page: 1 }));
  }, [targetId]);

  const queue = useLatestQuery({
    queryKey: ['uploads', 'target', params],
    load: () => queryUploadsPage<BasePaginatedResult<UploadEntryPaginated>>(queueItemsRequest(params)),
    toData: (answer: BasePaginatedResult<UploadEntryPaginated> | null | undefined): BasePaginatedResult<QueueItem> => ({
      items: (answer?.items ?? []).map(toQueueItem),
      total: answer?.total ?? 0,
      page: answer?.page ?? params.page,
      per_page: answer?.per_page ?? params.per_page,
      total_pages: answer?.total_pages ?? 0,
    }),
    initial: emptyPaginatedResult<QueueItem>(),
    enabled: Boolean(params.target_id),
    carryOver: true,
    onError: (e) => console.error('[useQueueItemsPaginated] falha ao buscar fila:', e),
  });

  const { data, refresh } = queue;
  useActiveListRefresh(data.items, refresh);

  const goToPage = useCallback((page: number) => setParams((p) => ({ ...p, page })), []);
  const setFilters = useCallback(
    (filters: Partial<QueueItemsQueryParams>) => setParams((p) => ({ ...p, ...filters, page: 1 })),
    [],
  );
  const clearFilters = useCallback(
    () => setParams((p) => ({ target_id: p.target_id, page: 1, per_page: p.per_page })),
    [],
  );

  return { data, isLoading: queue.isLoading, error: queue.error, params, goToPage, setFilters, clearFilters, refresh };
}
