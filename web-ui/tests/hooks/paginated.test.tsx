import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { act, renderHook } from '@testing-library/react';
import type { ReactNode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useMonitoringFilesPaginated } from '@/pages/target/hooks/useMonitoringFilesPaginated';
import { usePaginatedQuery } from '@/hooks/usePaginatedQuery';
import { queueItemsRequest, useQueueItemsPaginated } from '@/pages/target/hooks/useQueueItemsPaginated';
import { useSystemLogsPaginated } from '@/hooks/useLogsPaginated';
import { useUploadsPaginated } from '@/pages/queues/useUploadsPaginated';
import { scriptShell } from '../support/scripted';

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => vi.useRealTimers());

const flush = () => act(() => vi.advanceTimersByTimeAsync(0));
const page = (items: unknown[], extra: object = {}) => ({ items, total: items.length, page: 1, per_page: 50, total_pages: 1, ...extra });
const row = (id: number, status: string) => ({
  id: String(id),
  file_id: id,
  target_id: '42',
  status,
  progress: 0,
  retries: 0,
  file_name: `IMG_${id}.jpg`,
  file_path: `/fotos/IMG_${id}.jpg`,
  file_size: 1000,
});

describe('usePaginatedQuery', () => {
  it('puts page 1 and 50 rows in when missing or 0, and pages and filters as asked', async () => {
    const shell = scriptShell({ query_x: () => page([]) });
    const { result } = renderHook(() => usePaginatedQuery<unknown>({ command: 'query_x', initialParams: { page: 0, per_page: 0 } }));
    await flush();
    act(() => result.current.setFilters({ search: 'casamento' }));
    await flush();
    act(() => result.current.goToPage(3));
    await flush();
    act(() => result.current.clearFilters());
    await flush();
    expect(shell.callsOf('query_x').map((a) => a.params)).toEqual([
      { page: 1, per_page: 50 },
      { page: 1, per_page: 50, search: 'casamento' },
      { page: 3, per_page: 50, search: 'casamento' },
      { page: 1, per_page: 50 },
    ]);
  });

  it.each([
    ['an answer without items', () => ({ total: 3 }), null],
    ['a failed command', () => Promise.reject('Erro ao contar logs: locked'), 'Erro ao contar logs: locked'],
  ])('falls back to the empty page of the requested page on %s', async (_, handler, error) => {
    scriptShell({ query_x: handler });
    const { result } = renderHook(() => usePaginatedQuery({ command: 'query_x', initialParams: { page: 2, per_page: 10 } }));
    await flush();
    expect(result.current.data).toEqual({ items: [], total: 0, page: 2, per_page: 10, total_pages: 0 });
    expect(result.current.error).toBe(error);
    expect(result.current.isLoading).toBe(false);
  });

  it('system logs send the DEBUG level 0 as a filter and read an answer without items as empty', async () => {
    const shell = scriptShell({ query_system_logs_paginated: () => ({ page: 1, per_page: 50, total: 0, total_pages: 0 }) });
    const { result } = renderHook(() => useSystemLogsPaginated({ level: 0 }));
    await flush();
    expect(shell.callsOf('query_system_logs_paginated')[0].params).toEqual({ page: 1, per_page: 50, level: 0 });
    expect(result.current.data.items).toEqual([]);
    expect(result.current.error).toBeNull();
  });
});

describe('useQueueItemsPaginated', () => {
  it.each([
    [{ min_size: 0, manual_only: false, search: '', status: 'failed' }, { status: 'failed' }],
    [{ monitoring_only: true, max_size: 5000, media_type: 'photo' as const }, { monitoring_only: true, max_size: 5000, media_type: 'photo' }],
    [{ monitoring_id: 3, order_by: 'file_size' as const, order_dir: 'ASC' as const }, { order_by: 'file_size', order_dir: 'ASC' }],
  ])('sends only the filters that are set: %j', (filters, expected) => {
    expect(queueItemsRequest({ target_id: '42', page: 2, per_page: 50, ...filters })).toEqual({
      target_id: '42',
      page: 2,
      per_page: 50,
      ...expected,
    });
  });

  it('fetches nothing without a target and converts the rows', async () => {
    const shell = scriptShell({ query_uploads_paginated: () => page([row(1, 'pending')]) });
    const { result, rerender } = renderHook(({ id }) => useQueueItemsPaginated(id), {
      initialProps: { id: null as string | null },
    });
    await flush();
    expect(shell.calls).toHaveLength(0);
    expect(result.current.isLoading).toBe(false);
    rerender({ id: '42' });
    await flush();
    expect(result.current.data.items[0]).toMatchObject({
      id: '1',
      target_name: 'Álbum',
      target_type: 'album',
      folder_id: null,
      checksum: null,
      error: null,
      monitoring_id: null,
    });
  });

  it('a new target goes back to page 1', async () => {
    const shell = scriptShell({ query_uploads_paginated: () => page([]) });
    const { result, rerender } = renderHook(({ id }) => useQueueItemsPaginated(id), { initialProps: { id: '1' } });
    await flush();
    act(() => result.current.goToPage(4));
    await flush();
    rerender({ id: '2' });
    await flush();
    expect(shell.callsOf('query_uploads_paginated').at(-1)?.params).toMatchObject({ target_id: '2', page: 1 });
  });

  it('is fetched every 5 s only while a listed row is uploading or retrying', async () => {
    let rows = [row(1, 'pending'), row(2, 'done')];
    const shell = scriptShell({ query_uploads_paginated: () => page(rows) });
    const { result } = renderHook(() => useQueueItemsPaginated('42'));
    await flush();
    await act(() => vi.advanceTimersByTimeAsync(15_000));
    expect(shell.calls).toHaveLength(1);

    rows = [row(1, 'uploading'), row(2, 'done')];
    await act(() => result.current.refresh());
    await act(() => vi.advanceTimersByTimeAsync(10_000));
    expect(shell.calls).toHaveLength(4);

    rows = [row(1, 'done'), row(2, 'done')];
    await act(() => vi.advanceTimersByTimeAsync(5000));
    await act(() => vi.advanceTimersByTimeAsync(20_000));
    expect(shell.calls).toHaveLength(5);
  });

  it('keeps the previous rows when a fetch fails', async () => {
    let fail = false;
    scriptShell({ query_uploads_paginated: () => (fail ? Promise.reject('Erro ao preparar query: x') : page([row(1, 'failed')])) });
    const { result } = renderHook(() => useQueueItemsPaginated('42'));
    await flush();
    fail = true;
    await act(() => result.current.refresh());
    expect(result.current.data.items).toHaveLength(1);
    expect(result.current.error).toBe('Erro ao preparar query: x');
  });
});

describe('useUploadsPaginated', () => {
  it('batch actions on an empty selection answer 0 and invoke nothing', async () => {
    const shell = scriptShell({ query_uploads_paginated: () => page([row(1, 'pending')]) });
    const { result } = renderHook(() => useUploadsPaginated());
    await flush();
    await expect(result.current.cancelSelected()).resolves.toBe(0);
    await expect(result.current.retrySelected()).resolves.toBe(0);
    expect(shell.calls.map((c) => c.cmd)).toEqual(['query_uploads_paginated']);
  });

  it('cancels the selected ids, clears the selection and fetches again', async () => {
    const shell = scriptShell({
      query_uploads_paginated: () => page([row(1, 'pending'), row(2, 'pending'), row(3, 'failed')]),
      cancel_uploads_batch: (args) => (args.uploadIds as string[]).length,
    });
    const { result } = renderHook(() => useUploadsPaginated());
    await flush();
    act(() => result.current.selectAll());
    act(() => result.current.toggleSelection('3'));
    let count = -1;
    await act(async () => {
      count = await result.current.cancelSelected();
    });
    expect(count).toBe(2);
    expect(shell.callsOf('cancel_uploads_batch')).toEqual([{ uploadIds: ['1', '2'] }]);
    expect(result.current.selectedIds.size).toBe(0);
    expect(shell.callsOf('query_uploads_paginated')).toHaveLength(2);
  });

  it('a failed batch keeps the selection and throws to the caller', async () => {
    scriptShell({
      query_uploads_paginated: () => page([row(1, 'failed')]),
      retry_uploads_batch: () => Promise.reject('database is locked'),
    });
    const { result } = renderHook(() => useUploadsPaginated());
    await flush();
    act(() => result.current.toggleSelection('1'));
    await act(() => expect(result.current.retrySelected()).rejects.toBe('database is locked'));
    expect([...result.current.selectedIds]).toEqual(['1']);
  });
});

describe('useMonitoringFilesPaginated', () => {
  const wrapper = ({ children }: { children: ReactNode }) => (
    <QueryClientProvider client={new QueryClient({ defaultOptions: { queries: { retry: false } } })}>{children}</QueryClientProvider>
  );

  it('clamps page and page size to 1, moves only within the pages, and sends its filters', async () => {
    const shell = scriptShell({ query_monitoring_files_paginated: () => page([], { total_pages: 2 }) });
    const { result } = renderHook(() => useMonitoringFilesPaginated('42', 'ignored'), { wrapper });
    await flush();
    act(() => result.current.prevPage());
    act(() => result.current.goToPage(0));
    expect(result.current.currentPage).toBe(1);
    act(() => result.current.nextPage());
    await flush();
    act(() => result.current.nextPage());
    expect(result.current.currentPage).toBe(2);
    act(() => result.current.setPerPage(0));
    expect(result.current).toMatchObject({ perPage: 1, currentPage: 1 });
    await flush();
    expect(shell.callsOf('query_monitoring_files_paginated').at(-1)?.params).toEqual({
      target_id: '42',
      mode: 'ignored',
      page: 1,
      per_page: 1,
      order_by: 'created_at',
      order_dir: 'DESC',
    });
  });
});
