import { ChevronDown, ChevronUp } from 'lucide-react';
import type { KeyboardEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { cn } from '@/lib/utils';

export type SortDirection = 'ASC' | 'DESC';

export interface SortState {
  field: string;
  direction: SortDirection;
}

export interface SortableTableHeaderProps {
  label: string;
  sortKey: string;
  currentSort: SortState | null | undefined;
  onSort: (field: string, direction: SortDirection) => void;
  className?: string;
}

/** The direction a click asks for: ascending first, descending only from this column's ascending. */
export function nextSortDirection(sortKey: string, current: SortState | null | undefined): SortDirection {
  return current?.field === sortKey && current.direction === 'ASC' ? 'DESC' : 'ASC';
}

// i18n-dynamic: the label is a key
export function SortableTableHeader({ label, sortKey, currentSort, onSort, className }: SortableTableHeaderProps) {
  const { t } = useTranslation();
  const active = currentSort?.field === sortKey ? currentSort.direction : null;
  const sort = () => onSort(sortKey, nextSortDirection(sortKey, currentSort));
  const onKeyDown = (event: KeyboardEvent<HTMLTableCellElement>) => {
    if (event.key === 'Enter' || event.key === ' ') {
      event.preventDefault();
      sort();
    }
  };

  return (
    <th
      scope="col"
      tabIndex={0}
      aria-sort={active === 'ASC' ? 'ascending' : active === 'DESC' ? 'descending' : 'none'}
      onClick={sort}
      onKeyDown={onKeyDown}
      className={cn(
        'cursor-pointer select-none px-4 py-3 text-left text-xs font-medium uppercase tracking-wide text-muted-foreground',
        'hover:bg-muted/60 focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-inset focus-visible:ring-brand-strong',
        className,
      )}
    >
      <span className="inline-flex items-center gap-1">
        {t(label)}
        <span className="flex flex-col leading-none" aria-hidden>
          <ChevronUp
            data-testid="sort-up"
            className={cn('-mb-1 h-3 w-3', active === 'ASC' ? 'text-brand-strong' : 'text-muted-foreground/40')}
          />
          <ChevronDown
            data-testid="sort-down"
            className={cn('h-3 w-3', active === 'DESC' ? 'text-brand-strong' : 'text-muted-foreground/40')}
          />
        </span>
      </span>
    </th>
  );
}
