import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { startSeams } from '@/app/startSeams';
import { restoreMonitorings } from '@/app/AuthGuard';
import { invokeWithTimeout } from '@/lib/shell';
import { loadWithRetry } from '@/lib/lazyWithRetry';
import { windowNavigation } from '@/lib/navigation';
import { setTransport } from '@/lib/shell';
import { createFakeShell } from '../support/fakeShell';

afterEach(() => vi.useRealTimers());

describe('invokeWithTimeout', () => {
  it('fails with the time-out text when the command does not answer in time', async () => {
    vi.useFakeTimers();
    setTransport(createFakeShell({ init_user_database: () => new Promise(() => {}) }));
    const call = invokeWithTimeout('init_user_database', { userId: '7' }, 90_000);
    const outcome = call.catch((e: Error) => e);
    await vi.advanceTimersByTimeAsync(89_999);
    vi.advanceTimersByTime(1);
    expect(await outcome).toEqual(new Error("Timeout (90s) ao chamar 'init_user_database'"));
  });

  it.each([
    ['a text error', () => Promise.reject('Database não inicializado'), new Error('Database não inicializado')],
    ['a value', () => 'ok', 'ok'],
  ])('settles with %s and clears its timer', async (_what, handler, expected) => {
    vi.useFakeTimers();
    setTransport(createFakeShell({ cmd: handler }));
    const outcome = await invokeWithTimeout('cmd', {}, 1000).catch((e: Error) => e);
    expect(outcome).toEqual(expected);
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe('page loads', () => {
  const chunkFailure = new TypeError('Failed to fetch dynamically imported module: /assets/Settings-x.js');
  beforeEach(() => sessionStorage.clear());

  it('a module that never loads reloads the window three times in a row, then leaves its error to the error screen', async () => {
    const reload = vi.spyOn(windowNavigation, 'reload').mockImplementation(() => {});
    const noWait = async () => {};
    // Each window load is a new loader; the count survives the reloads.
    for (let load = 1; load <= 4; load++) {
      expect(await loadWithRetry(() => Promise.reject(chunkFailure), 2, noWait)().catch((e: unknown) => e)).toBe(chunkFailure);
    }
    expect(reload).toHaveBeenCalledTimes(3);
    // A later load that works starts the count again.
    expect(await loadWithRetry(async () => 'loaded', 2, noWait)()).toBe('loaded');
    await loadWithRetry(() => Promise.reject(chunkFailure), 2, noWait)().catch(() => {});
    expect(reload).toHaveBeenCalledTimes(4);
  });

  it.each([
    ['a chunk that loads on the second try', [chunkFailure], 'loaded', [1000], false],
    ['a chunk that loads on the third try', [chunkFailure, new Error('Loading chunk 12 failed')], 'loaded', [1000, 2000], false],
    ['WebKit wording', [new TypeError('Importing a module script failed.')], 'loaded', [1000], false],
    ['a chunk that never loads', [chunkFailure, chunkFailure, chunkFailure], chunkFailure, [1000, 2000], true],
    ['another failure', [new Error('boom')], new Error('boom'), [], false],
  ])('%s', async (_what, failures, outcome, waits, reloads) => {
    const reload = vi.spyOn(windowNavigation, 'reload').mockImplementation(() => {});
    const queue = [...failures];
    const waited: number[] = [];
    const load = loadWithRetry(
      async () => {
        const next = queue.shift();
        if (next) throw next;
        return 'loaded';
      },
      2,
      async (ms) => void waited.push(ms),
    );
    expect(await load().catch((e: unknown) => e)).toEqual(outcome);
    expect(waited).toEqual(waits);
    expect(reload).toHaveBeenCalledTimes(reloads ? 1 : 0);
  });
});

describe('monitoring restore', () => {
  it('tries three times, waiting 1 s and 2 s, then goes on', async () => {
    const restore = vi.spyOn(startSeams, 'initializeMonitorStore').mockRejectedValue(new Error('sem banco'));
    const waited: number[] = [];
    await restoreMonitorings('2001', async (ms) => void waited.push(ms));
    expect(restore).toHaveBeenCalledTimes(3);
    expect(waited).toEqual([1000, 2000]);
  });
});
