import { useVirtualizer } from '@tanstack/react-virtual';
import { memo, useRef, type ReactNode } from 'react';
import { cn } from '@/lib/utils';

export interface VirtualizedListProps<T> {
  items: T[];
  renderItem: (item: T, index: number) => ReactNode;
  /** Row height in pixels used to place the rows. */
  estimateSize?: number;
  /** Rows drawn beyond each edge of the view. */
  overscan?: number;
  className?: string;
  /** Shown as given, not translated. */
  emptyMessage?: string;
}

function List<T>({
  items,
  renderItem,
  estimateSize = 64,
  overscan = 5,
  className,
  emptyMessage = 'Nenhum item encontrado',
}: VirtualizedListProps<T>) {
  const scrollRef = useRef<HTMLDivElement>(null);
  const virtualizer = useVirtualizer({
    count: items.length,
    getScrollElement: () => scrollRef.current,
    estimateSize: () => estimateSize,
    overscan,
  });

  if (items.length === 0) {
    return <div className="flex items-center justify-center py-8 text-sm text-muted-foreground">{emptyMessage}</div>;
  }

  return (
    <div ref={scrollRef} className={cn('max-h-[400px] overflow-auto', className)}>
      <div className="relative w-full" style={{ height: virtualizer.getTotalSize() }}>
        {virtualizer.getVirtualItems().map((row) => (
          <div
            key={row.key}
            data-index={row.index}
            className="absolute left-0 top-0 w-full"
            style={{ height: row.size, transform: `translateY(${row.start}px)` }}
          >
            {renderItem(items[row.index], row.index)}
          </div>
        ))}
      </div>
    </div>
  );
}

// Redrawn only when its inputs change; callers keep renderItem stable for that to hold.
export const VirtualizedList = memo(List) as typeof List;
