import { act, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useSecretClick } from '@/app/header/useSecretClick';

beforeEach(() => vi.useFakeTimers({ now: 1_000_000 }));
afterEach(() => vi.useRealTimers());

function setup() {
  const onActivate = vi.fn();
  const hook = renderHook(() => useSecretClick({ clicks: 5, timeWindow: 2000, onActivate }));
  const clickEvery = (n: number, gapMs: number) => {
    for (let i = 0; i < n; i++) {
      act(() => hook.result.current.handleClick());
      act(() => vi.advanceTimersByTime(gapMs));
    }
  };
  return { onActivate, hook, clickEvery };
}

describe('useSecretClick', () => {
  it.each([
    ['5 clicks inside the window fire once', 5, 300, 1],
    ['4 clicks do not', 4, 300, 0],
    ['5 clicks spread wider than the window do not', 5, 600, 0],
    ['10 quick clicks fire twice: a click after an activation starts a new count', 10, 100, 2],
  ])('%s', (_, n, gap, fired) => {
    const { onActivate, clickEvery } = setup();
    clickEvery(n, gap);
    expect(onActivate).toHaveBeenCalledTimes(fired);
  });

  it('forgets old clicks once a second even without new clicks, and reset clears the state', () => {
    const { onActivate, hook, clickEvery } = setup();
    clickEvery(4, 100);
    act(() => vi.advanceTimersByTime(2500));
    clickEvery(1, 0);
    expect(onActivate).not.toHaveBeenCalled();
    clickEvery(5, 10);
    expect(hook.result.current.isActive).toBe(true);
    act(() => hook.result.current.reset());
    expect(hook.result.current.isActive).toBe(false);
  });
});
