import { fireEvent, render, screen } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { SortableTableHeader, type SortState } from '@/components/SortableTableHeader';
import i18n from '@/i18n';

beforeEach(async () => {
  await i18n.changeLanguage('pt');
});

function draw(currentSort: SortState | null) {
  const onSort = vi.fn();
  render(
    <table>
      <thead>
        <tr>
          <SortableTableHeader label="Tamanho" sortKey="file_size" currentSort={currentSort} onSort={onSort} />
        </tr>
      </thead>
    </table>,
  );
  return { onSort, cell: screen.getByRole('columnheader', { name: 'Tamanho' }) };
}

const lit = (id: string) => screen.getByTestId(id).getAttribute('class')!.includes('text-brand');

describe('sortable header', () => {
  it.each<[string, SortState | null, string, 'ASC' | 'DESC', [boolean, boolean]]>([
    ['unsorted', null, 'none', 'ASC', [false, false]],
    ['another column sorted', { field: 'created_at', direction: 'ASC' }, 'none', 'ASC', [false, false]],
    ['this column ascending', { field: 'file_size', direction: 'ASC' }, 'ascending', 'DESC', [true, false]],
    ['this column descending', { field: 'file_size', direction: 'DESC' }, 'descending', 'ASC', [false, true]],
  ])('%s', (_what, currentSort, announced, asked, arrows) => {
    const { onSort, cell } = draw(currentSort);
    expect(cell.getAttribute('aria-sort')).toBe(announced);
    expect([lit('sort-up'), lit('sort-down')]).toEqual(arrows);
    fireEvent.click(cell);
    expect(onSort).toHaveBeenCalledExactlyOnceWith('file_size', asked);
  });

  it.each(['Enter', ' '])('is focusable and %j acts like a click', (key) => {
    const { onSort, cell } = draw({ field: 'file_size', direction: 'ASC' });
    cell.focus();
    expect(document.activeElement).toBe(cell);
    fireEvent.keyDown(cell, { key });
    expect(onSort).toHaveBeenCalledExactlyOnceWith('file_size', 'DESC');
  });

  it('ignores other keys', () => {
    const { onSort, cell } = draw(null);
    fireEvent.keyDown(cell, { key: 'a' });
    fireEvent.keyDown(cell, { key: 'Tab' });
    expect(onSort).not.toHaveBeenCalled();
  });
});
