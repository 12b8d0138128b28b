import { act, renderHook } from '@testing-library/react';
import { useCallback } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useDebounce } from '@/pages/target/hooks/useDebounce';
import { usePolling, useRefreshEvery } from '@/hooks/usePolling';
import { EMPTY_MONITOR_STATS, useMonitorStats, useQueueStats, useTargetsStats } from '@/hooks/useStats';
import { deferred, scriptShell } from '../support/scripted';

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => vi.useRealTimers());

const flush = () => act(() => vi.advanceTimersByTimeAsync(0));

describe('usePolling', () => {
  const setHidden = (hidden: boolean) => {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (hidden ? 'hidden' : 'visible') });
    act(() => void document.dispatchEvent(new Event('visibilitychange')));
  };
  afterEach(() => {
    delete (document as { visibilityState?: unknown }).visibilityState;
  });

  it.each([
    [1000, 0, 'pauses'],
    [10_000, 0, 'pauses'],
    [300_000, 1, 'keeps'],
  ])('a %i ms timer: %i fetches over a hidden spell (it %s), then one at once when shown', async (period, whileHidden) => {
    let calls = 0;
    const fetchFn = async () => ++calls;
    renderHook(() => usePolling({ initialState: 0, fetchFn, pollInterval: period }));
    await flush();
    expect(calls).toBe(1);
    setHidden(true);
    await act(() => vi.advanceTimersByTimeAsync(period * 1.5));
    expect(calls - 1).toBe(whileHidden);
    const before = calls;
    setHidden(false);
    await flush();
    expect(calls).toBe(whileHidden === 0 ? before + 1 : before);
  });

  it.each([
    ['the list refresh while rows upload', 5000],
    ['a 1 s timer (the secret click counter)', 1000],
  ])('%s (%i ms) pauses while hidden and runs at once when shown', async (_what, period) => {
    let calls = 0;
    const refresh = () => void ++calls;
    renderHook(() => useRefreshEvery(period, refresh));
    await act(() => vi.advanceTimersByTimeAsync(period));
    expect(calls).toBe(1);
    setHidden(true);
    await act(() => vi.advanceTimersByTimeAsync(period * 10));
    expect(calls).toBe(1);
    expect(vi.getTimerCount()).toBe(0);
    setHidden(false);
    await flush();
    expect(calls).toBe(2);
    await act(() => vi.advanceTimersByTimeAsync(period));
    expect(calls).toBe(3);
  });

  it('never lets an older answer overwrite a newer one when ticks overlap', async () => {
    const answers = [deferred<string>(), deferred<string>()];
    let call = 0;
    const fetchFn = () => answers[call++].promise;
    const { result } = renderHook(() => usePolling({ initialState: 'none', fetchFn, pollInterval: 1000 }));
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(call).toBe(2);

    answers[1].resolve('newer');
    await flush();
    expect(result.current.data).toBe('newer');
    answers[0].resolve('older');
    await flush();
    expect(result.current.data).toBe('newer');
    expect(result.current.isLoading).toBe(false);
  });

  it('shows an older answer that arrives first while the newer call is still out', async () => {
    const older = deferred<string>();
    const newer = deferred<string>();
    const fetchFn = vi.fn().mockReturnValueOnce(older.promise).mockReturnValueOnce(newer.promise);
    const { result } = renderHook(() => usePolling<string>({ initialState: 'none', fetchFn, pollInterval: 1000 }));
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(fetchFn).toHaveBeenCalledTimes(2);

    older.resolve('older');
    await flush();
    expect(result.current).toMatchObject({ data: 'older', isLoading: true });
    newer.resolve('newer');
    await flush();
    expect(result.current).toMatchObject({ data: 'newer', isLoading: false });
  });

  it('resets to the initial state on a deps change and drops the late answer of the old deps', async () => {
    const pending: Record<string, ReturnType<typeof deferred<string>>> = { a: deferred(), b: deferred() };
    const { result, rerender } = renderHook(
      ({ id }) => {
        const fetchFn = useCallback(() => pending[id].promise, [id]);
        return usePolling({ initialState: 'zero', fetchFn, deps: [id] });
      },
      { initialProps: { id: 'a' } },
    );
    rerender({ id: 'b' });
    expect(result.current.data).toBe('zero');
    expect(result.current.isLoading).toBe(true);
    pending.a.resolve('of a');
    await flush();
    expect(result.current.data).toBe('zero');
    pending.b.resolve('of b');
    await flush();
    expect(result.current.data).toBe('of b');
  });

  it('keeps the last data and reports the error text when a fetch fails', async () => {
    let fail = false;
    const fetchFn = vi.fn(async () => {
      if (fail) throw { Database: 'disk I/O error' };
      return 7;
    });
    const { result } = renderHook(() => usePolling({ initialState: 0, fetchFn, pollInterval: 500 }));
    await flush();
    expect(result.current.data).toBe(7);
    fail = true;
    await act(() => vi.advanceTimersByTimeAsync(500));
    expect(result.current.data).toBe(7);
    expect(result.current.error).toBe('disk I/O error');
    fail = false;
    await act(() => vi.advanceTimersByTimeAsync(500));
    expect(result.current.error).toBeNull();
  });

  it('makes no call of its own beyond its timer: no retry of a failure, none on focus or reconnect', async () => {
    const fetchFn = vi.fn(async () => {
      throw new Error('back end down');
    });
    const { result } = renderHook(() => usePolling({ initialState: 0, fetchFn, pollInterval: 60_000 }));
    await flush();
    expect(result.current.error).toBe('back end down');
    for (const event of ['focus', 'online']) act(() => void window.dispatchEvent(new Event(event)));
    setHidden(true);
    setHidden(false);
    await act(() => vi.advanceTimersByTimeAsync(59_000));
    expect(fetchFn).toHaveBeenCalledTimes(1);
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(fetchFn).toHaveBeenCalledTimes(2);
  });

  it('when skipped shows the initial value without loading and never fetches, also on ticks', async () => {
    const fetchFn = vi.fn(async () => 1);
    const { result } = renderHook(() => usePolling({ initialState: 0, fetchFn, pollInterval: 100, skip: true }));
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(fetchFn).not.toHaveBeenCalled();
    expect(result.current).toMatchObject({ data: 0, isLoading: false });
  });

  it('stops its timer on unmount', async () => {
    const fetchFn = vi.fn(async () => 1);
    const { unmount } = renderHook(() => usePolling({ initialState: 0, fetchFn, pollInterval: 100 }));
    await act(() => vi.advanceTimersByTimeAsync(250));
    const calls = fetchFn.mock.calls.length;
    unmount();
    await vi.advanceTimersByTimeAsync(1000);
    expect(fetchFn).toHaveBeenCalledTimes(calls);
  });
});

describe('statistics hooks', () => {
  it('useMonitorStats shows zeros for a new target until its answer arrives', async () => {
    const b = deferred<Record<string, number>>();
    scriptShell({
      get_monitor_stats: (args) => (args.targetId === 'a' ? { files_discovered: 4, files_preparing: 2 } : b.promise),
    });
    const { result, rerender } = renderHook(({ id }) => useMonitorStats(id), { initialProps: { id: 'a' } });
    await flush();
    expect(result.current.data).toMatchObject({ filesDiscovered: 4, filesPreparing: 2, filesPendingFolder: 2 });
    rerender({ id: 'b' });
    expect(result.current.data).toEqual(EMPTY_MONITOR_STATS);
    b.resolve({ files_uploaded: 9, bytes_uploaded: 100 });
    await flush();
    expect(result.current.data).toMatchObject({ filesUploaded: 9, bytesUploaded: 100, filesDiscovered: 0 });
  });

  it('useMonitorStats with no target reads every target', async () => {
    const shell = scriptShell({ get_all_monitor_stats: () => ({ files_discovered: 3 }) });
    const { result } = renderHook(() => useMonitorStats(null));
    await flush();
    expect(shell.calls.map((c) => c.cmd)).toEqual(['get_all_monitor_stats']);
    expect(result.current.data.filesDiscovered).toBe(3);
  });

  it('useQueueStats without a target sends no target_id and reads the ten numbers in order', async () => {
    const shell = scriptShell({ get_uploads_stats: () => [10, 2, 1, 5, 2, 1000, 200, 100, 500, 200] });
    const { result } = renderHook(() => useQueueStats(null, 5000, { monitoring_only: true }));
    await flush();
    expect(shell.callsOf('get_uploads_stats')[0]).toEqual({ params: { monitoring_only: true } });
    expect(result.current.data).toMatchObject({ total: 10, pending: 2, uploading: 1, done: 5, failed: 2, failed_size: 200 });
    await act(() => vi.advanceTimersByTimeAsync(5000));
    expect(shell.callsOf('get_uploads_stats')).toHaveLength(2);
  });

  it('useTargetsStats with an empty list shows an empty map and never asks', async () => {
    const shell = scriptShell({ get_targets_stats: () => [] });
    const { result } = renderHook(() => useTargetsStats([]));
    await act(() => vi.advanceTimersByTimeAsync(30_000));
    expect(shell.calls).toHaveLength(0);
    expect(result.current.data).toEqual({});
  });

  it('useTargetsStats maps the answer by target id', async () => {
    scriptShell({ get_targets_stats: () => [{ target_id: '7', discovered: 3, uploaded: 1 }] });
    const ids = ['7', '8'];
    const { result } = renderHook(() => useTargetsStats(ids));
    await flush();
    expect(result.current.data).toEqual({ '7': { discovered: 3, uploaded: 1 } });
  });
});

describe('useDebounce', () => {
  it('keeps the first value while changes come faster than the delay', async () => {
    const { result, rerender } = renderHook(({ v }) => useDebounce(v, 500), { initialProps: { v: 'a' } });
    for (const v of ['ab', 'abc', 'abcd']) {
      await act(() => vi.advanceTimersByTimeAsync(300));
      rerender({ v });
    }
    expect(result.current).toBe('a');
    await act(() => vi.advanceTimersByTimeAsync(500));
    expect(result.current).toBe('abcd');
  });
});

