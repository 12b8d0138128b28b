import { describe, expect, it } from 'vitest';
import {
  areSameStatuses,
  isQueueStatusGroupSelected,
  normalizeQueueStatusParam,
  parseQueueStatusQuery,
  toQueueStatusQuery,
  toggleQueueStatus,
} from '@/lib/queueStatusFilters';

describe('queue status texts', () => {
  it.each<[string | undefined, string | undefined]>([
    ['pending', 'preparing,pending'],
    ['failed,done,nostatus', 'done,failed'],
    ['done, ,  failed ,bogus', 'done,failed'],
    ['cancelled,preparing,cancelled', 'preparing,cancelled'],
    ['bogus', undefined],
    ['', undefined],
    [undefined, undefined],
  ])('address status %j normalises to %j', (input, expected) => {
    expect(normalizeQueueStatusParam(input)).toBe(expected);
    expect(toQueueStatusQuery(input)).toBe(expected);
  });

  it('a list is put in canonical order and an empty one gives no status', () => {
    expect(toQueueStatusQuery(['failed', 'pending', 'preparing'])).toBe('preparing,pending,failed');
    expect(toQueueStatusQuery([])).toBeUndefined();
    expect(parseQueueStatusQuery('retrying,uploading')).toEqual(['uploading', 'retrying']);
  });

  it('toggling keeps canonical order without repeats', () => {
    let list = toggleQueueStatus([], 'failed');
    list = toggleQueueStatus(list, 'preparing');
    list = toggleQueueStatus(list, 'done');
    expect(list).toEqual(['preparing', 'done', 'failed']);
    expect(toggleQueueStatus(list, 'done')).toEqual(['preparing', 'failed']);
  });

  it('selections compare by their canonical form and match a group only exactly', () => {
    expect(areSameStatuses(['failed', 'done'], ['done', 'failed'])).toBe(true);
    expect(areSameStatuses(['failed'], ['done', 'failed'])).toBe(false);
    expect(isQueueStatusGroupSelected(['pending', 'preparing'], 'pending')).toBe(true);
    expect(isQueueStatusGroupSelected(['pending'], 'pending')).toBe(false);
    expect(isQueueStatusGroupSelected(['failed', 'cancelled', 'done'], 'failed')).toBe(false);
  });
});
