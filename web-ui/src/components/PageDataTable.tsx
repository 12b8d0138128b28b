import type { ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { Pagination } from '@/components/Pagination';
import { cn } from '@/lib/utils';

// The table and the page footer of the filterable data pages.

export function TableContainer({ children }: { children: ReactNode }) {
  return (
    <div className="overflow-x-auto rounded-lg border bg-card">
      <table className="w-full text-sm">{children}</table>
    </div>
  );
}

// i18n-dynamic: a text child is a key
export function TableHeaderCell({ children, className }: { children?: ReactNode; className?: string }) {
  const { t } = useTranslation();
  return (
    <th scope="col" className={cn('px-4 py-3 text-left text-xs font-medium uppercase tracking-wide text-muted-foreground', className)}>
      {typeof children === 'string' ? t(children) : children}
    </th>
  );
}

export function PaginationFooter({
  isLoading,
  hasItems,
  currentPage,
  totalPages,
  total,
  perPage,
  onPageChange,
}: {
  isLoading: boolean;
  hasItems: boolean;
  currentPage: number;
  totalPages: number;
  total: number;
  perPage: number;
  onPageChange: (page: number) => void;
}) {
  if (isLoading || !hasItems) return null;
  return (
    <Pagination
      currentPage={currentPage}
      totalPages={totalPages}
      total={total}
      perPage={perPage}
      onPageChange={onPageChange}
      className="mt-4"
    />
  );
}
