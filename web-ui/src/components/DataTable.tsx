import { CircleAlert, LoaderCircle, WifiOff } from 'lucide-react';
import type { ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { PagerStep } from '@/components/Pagination';
import { Button } from '@/components/ui/Button';
import { cn } from '@/lib/utils';

export interface DataTableColumn<T> {
  key: string;
  /** Translated on display. */
  label: string;
  render: (item: T) => ReactNode;
  className?: string;
  headerClassName?: string;
}

/** Page facts as the web service sends them; any member may be missing. */
export interface PaginationMeta {
  current_page: number;
  last_page: number;
  total: number;
  per_page: number;
}

/** What a failed load hands the table: an error or any object with a message and code. */
export interface DataTableError {
  message?: string;
  code?: string;
}

export interface DataTableProps<T> {
  data: T[];
  columns: DataTableColumn<T>[];
  loading?: boolean;
  error?: DataTableError | null;
  pagination?: Partial<PaginationMeta> | null;
  onPageChange?: (page: number) => void;
  onPerPageChange?: (perPage: number) => void;
  onRowClick?: (item: T) => void;
  onRetry?: () => void;
  emptyMessage?: string;
  keyExtractor: (item: T) => string | number;
  perPageOptions?: number[];
  rowClassName?: (item: T) => string | undefined;
}

const NETWORK_MARKERS = ['conectar ao servidor', 'Network Error', 'internet'];

/** A failure that means no connection, as the HTTP client and its Portuguese texts word it. */
export function isConnectionError(error: DataTableError): boolean {
  const message = error.message ?? '';
  return error.code === 'ERR_NETWORK' || NETWORK_MARKERS.some((marker) => message.includes(marker));
}

// i18n-dynamic: column labels and the empty message are keys; an error text is translated when it is one
export function DataTable<T>({
  data,
  columns,
  loading = false,
  error = null,
  pagination,
  onPageChange,
  onPerPageChange,
  onRowClick,
  onRetry,
  emptyMessage,
  keyExtractor,
  perPageOptions = [24, 50, 100],
  rowClassName,
}: DataTableProps<T>) {
  const { t } = useTranslation();

  if (loading) {
    return (
      <div role="status" className="flex flex-col items-center justify-center gap-3 py-16 text-muted-foreground">
        <LoaderCircle className="h-8 w-8 animate-spin text-brand-strong" aria-hidden />
        <span>{t('Carregando...')}</span>
      </div>
    );
  }

  if (error) {
    const offline = isConnectionError(error);
    return (
      <div role="alert" className="flex flex-col items-center justify-center gap-3 py-16 text-center">
        {offline ? (
          <>
            <WifiOff className="h-10 w-10 text-muted-foreground" aria-hidden />
            <p className="text-lg font-semibold">{t('Sem Conexão com a Internet')}</p>
            <p className="max-w-md text-sm text-muted-foreground">
              {t('Não foi possível conectar ao servidor. Verifique sua conexão e tente novamente.')}
            </p>
          </>
        ) : (
          <>
            <CircleAlert className="h-10 w-10 text-destructive" aria-hidden />
            <p className="text-lg font-semibold">{t('Erro ao carregar dados')}</p>
            <p className="max-w-md text-sm text-muted-foreground">
              {error.message ? t(error.message) : t('Erro desconhecido')}
            </p>
          </>
        )}
        {onRetry && (
          <Button variant="outline" onClick={onRetry} className="mt-2">
            {t('Tentar Novamente')}
          </Button>
        )}
      </div>
    );
  }

  if (data.length === 0) {
    return (
      <div className="flex items-center justify-center rounded-lg border-2 border-dashed py-16 text-muted-foreground">
        {emptyMessage ? t(emptyMessage) : t('Nenhum item encontrado')}
      </div>
    );
  }

  return (
    <div className="space-y-3">
      <div className="overflow-x-auto rounded-lg border bg-card">
        <table className="w-full text-sm">
          <thead className="bg-muted/50">
            <tr className="border-b">
              {columns.map((column) => (
                <th
                  key={column.key}
                  scope="col"
                  className={cn('px-2 py-3 text-left font-medium text-muted-foreground lg:px-4', column.headerClassName)}
                >
                  {t(column.label)}
                </th>
              ))}
            </tr>
          </thead>
          <tbody>
            {data.map((item) => (
              <tr
                key={keyExtractor(item)}
                onClick={onRowClick ? () => onRowClick(item) : undefined}
                className={cn(
                  'border-b last:border-b-0',
                  onRowClick && 'cursor-pointer hover:bg-muted/50',
                  rowClassName?.(item),
                )}
              >
                {columns.map((column) => (
                  <td key={column.key} className={cn('px-2 py-3 lg:px-4', column.className)}>
                    {column.render(item)}
                  </td>
                ))}
              </tr>
            ))}
          </tbody>
        </table>
      </div>
      {pagination && (
        <PageBar
          meta={pagination}
          rows={data.length}
          perPageOptions={perPageOptions}
          onPageChange={onPageChange}
          onPerPageChange={onPerPageChange}
        />
      )}
    </div>
  );
}

function PageBar({
  meta,
  rows,
  perPageOptions,
  onPageChange,
  onPerPageChange,
}: {
  meta: Partial<PaginationMeta>;
  rows: number;
  perPageOptions: number[];
  onPageChange?: (page: number) => void;
  onPerPageChange?: (perPage: number) => void;
}) {
  const { t } = useTranslation();
  const current = meta.current_page ?? 1;
  const last = meta.last_page ?? 1;
  const total = meta.total ?? rows;
  const perPage = meta.per_page ?? rows;
  // a page size the service chose on its own must still read as the selected value
  const options = perPageOptions.includes(perPage) ? perPageOptions : [...perPageOptions, perPage].sort((a, b) => a - b);
  const go = (page: number) => onPageChange?.(page);

  return (
    <div className="flex flex-wrap items-center justify-between gap-3 text-sm text-muted-foreground">
      <label className="flex items-center gap-2">
        {t('Linhas por página:')}
        <select
          value={perPage}
          onChange={(e) => onPerPageChange?.(Number(e.target.value))}
          className="h-8 rounded-md border border-input bg-background px-2 text-foreground focus:outline-none focus:ring-2 focus:ring-brand"
        >
          {options.map((size) => (
            <option key={size} value={size}>
              {size}
            </option>
          ))}
        </select>
      </label>
      <span>{t('Página {{current}} de {{last}} ({{total}} itens)', { current, last, total })}</span>
      <div className="flex items-center gap-1">
        <PagerStep step="first" disabled={current <= 1} onClick={() => go(1)} />
        <PagerStep step="previous" disabled={current <= 1} onClick={() => go(Math.max(1, current - 1))} />
        <PagerStep step="next" disabled={current >= last} onClick={() => go(Math.min(last, current + 1))} />
        <PagerStep step="last" disabled={current >= last} onClick={() => go(last)} />
      </div>
    </div>
  );
}
