import { describe, expect, it } from 'vitest';
import { localDateToUtcEnd, localDateToUtcStart } from '@/lib/date';
import {
  applyPanel,
  cancelOutcome,
  countActiveFilters,
  countersFromRows,
  emptyPanel,
  refreshSelectionStatuses,
  selectedWithStatus,
  CANCELLABLE,
  CLEARABLE,
  RETRYABLE,
} from '@/lib/uploadsQuery';

const base = { page: 4, per_page: 50, order_by: 'file_size' as const, order_dir: 'DESC' as const };

describe('applying the filter panel', () => {
  it('replaces every panel filter, keeps the order and returns to page 1', () => {
    const before = { ...base, search: 'old', manual_only: true, min_size: 5, status: 'done' };
    const after = applyPanel(before, {
      ...emptyPanel(['failed', 'preparing']),
      search: '  IMG_01 ',
      origin: 'monitoring',
      dateFrom: '2026-03-01',
      dateTo: '2026-03-02',
      sizeClass: 'medium',
      mediaType: 'video',
      targetId: 'abc',
    });
    expect(after).toEqual({
      ...base,
      page: 1,
      search: 'IMG_01',
      status: 'preparing,failed',
      target_id: 'abc',
      monitoring_only: true,
      date_from: localDateToUtcStart('2026-03-01'),
      date_to: localDateToUtcEnd('2026-03-02'),
      min_size: 1048576,
      max_size: 10485760,
      media_type: 'video',
    });
  });

  it.each<[Parameters<typeof applyPanel>[1], number]>([
    [emptyPanel(), 0],
    [{ ...emptyPanel(), sizeClass: 'medium' }, 2],
    [{ ...emptyPanel(), sizeClass: 'small' }, 1],
    [{ ...emptyPanel(), sizeClass: 'xlarge', origin: 'manual' }, 2],
    [{ ...emptyPanel(['done']), origin: 'all', search: '   ' }, 1],
  ])('panel %j gives a filter badge of %i', (panel, badge) => {
    const applied = applyPanel({ ...base, manual_only: true }, panel);
    expect(countActiveFilters(applied)).toBe(badge);
    expect(applied.manual_only === true).toBe(panel.origin === 'manual');
  });
});

describe('counters from the page when their fetch failed', () => {
  it('groups the rows and takes the total of the reply', () => {
    const rows = ['preparing', 'pending', 'retrying', 'done', 'cancelled', 'failed', 'weird'].map((status) => ({ status }));
    expect(countersFromRows(rows, 120)).toMatchObject({ total: 120, pending: 2, uploading: 1, done: 1, failed: 1, cancelled: 1, total_size: 0 });
  });
});

describe('a selection across pages', () => {
  // Ids 1-3 were selected on page 1, 51-52 on page 2; only page 2 is on screen now.
  const selection = new Map<string, string>([
    ['1', 'pending'],
    ['2', 'failed'],
    ['3', 'retrying'],
    ['51', 'pending'],
    ['52', 'cancelled'],
  ]);

  it('counts and sends every selected id in the action status, also off the current page', () => {
    expect(selectedWithStatus(selection, CANCELLABLE)).toEqual(['1', '3', '51']);
    expect(selectedWithStatus(selection, RETRYABLE)).toEqual(['2']);
    expect(selectedWithStatus(selection, CLEARABLE)).toEqual(['2', '52']);
  });

  it('takes the status a reload shows for a selected row, and adds no unselected row', () => {
    const next = refreshSelectionStatuses(selection, [
      { id: '51', status: 'uploading' },
      { id: '60', status: 'pending' },
    ]);
    expect(selectedWithStatus(next, CANCELLABLE)).toEqual(['1', '3']);
    expect(next.has('60')).toBe(false);
  });
});

describe('the cancel toast', () => {
  it.each<[number, number, Partial<ReturnType<typeof cancelOutcome>>]>([
    [4, 4, { kind: 'success', titleCount: 4 }],
    [4, 3, { kind: 'success', titleCount: 3, descriptionCount: 1 }],
    [4, 0, { kind: 'info', title: 'Nenhum upload selecionado podia ser cancelado' }],
  ])('%i counted, %i cancelled', (n, k, expected) => {
    expect(cancelOutcome(n, k)).toMatchObject(expected);
  });
});
