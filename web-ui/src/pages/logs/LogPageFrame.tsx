import { ScrollText, Trash2 } from 'lucide-react';
import type { ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import { countSetFilters, type FilterPanelState } from '@/components/logs/logView';
import {
  DateRangeInput,
  EmptyState,
  ErrorMessage,
  FilterPanel,
  FilterToggleButton,
  LoadingSpinner,
  PageDataHeader,
  RefreshButton,
  SearchInput,
  SelectInput,
  type Option,
} from '@/components/PageDataView';
import { PaginationFooter } from '@/components/PageDataTable';
import { Button } from '@/components/ui/Button';
import type { PaginatedQueryResult } from '@/hooks/usePaginatedQuery';
import i18n from '@/i18n';
import { tError } from '@/lib/errorMessage';
import { ask } from '@/lib/shell';
import { cleanupOldLogs } from '@/services/logService';

export const OLD_LOG_DAYS = 30;

export interface CleanupTexts {
  command: 'cleanup_old_logs' | 'cleanup_old_system_logs';
  title: string;
  message: string;
  success: string;
  fallback: string;
}

/** Asks, removes the entries older than 30 days and reports the count; true when something ran. */
// i18n-dynamic: the texts are keys, marked with tKey where the pages give them
export async function cleanupOldEntries(texts: CleanupTexts): Promise<boolean> {
  const yes = await ask(i18n.t(texts.message), {
    title: i18n.t(texts.title),
    kind: 'warning',
    okLabel: i18n.t('Sim, Limpar'),
    cancelLabel: i18n.t('Cancelar'),
  });
  if (!yes) return false;
  try {
    const count = await cleanupOldLogs(texts.command, OLD_LOG_DAYS);
    toast.success(i18n.t(texts.success, { count }));
    return true;
  } catch (e) {
    console.error(`[Logs] ${texts.command} falhou:`, e);
    toast.error(tError(e, texts.fallback));
    return false;
  }
}

export interface LogPageFrameProps<T> {
  title: string;
  subtitle: string;
  emptyText: string;
  errorType: string;
  query: Pick<PaginatedQueryResult<T, never>, 'data' | 'isLoading' | 'error' | 'refresh' | 'goToPage'> & {
    params: Record<string, unknown>;
  };
  // The query parameters the panel sets, counted on the filter button.
  filterKeys: readonly string[];
  filters: Pick<FilterPanelState<unknown>, 'open' | 'toggle' | 'apply' | 'clear'>;
  panel: ReactNode;
  cleanup: CleanupTexts;
  children: (items: T[]) => ReactNode;
}

/** The frame both log pages share: header, filter panel, states, table and paging. */
export function LogPageFrame<T>({
  title,
  subtitle,
  emptyText,
  errorType,
  query,
  filterKeys,
  filters,
  panel,
  cleanup,
  children,
}: LogPageFrameProps<T>) {
  const { t } = useTranslation();
  const { data, isLoading, error } = query;
  const filterCount = countSetFilters(query.params, filterKeys);
  const removeOld = async () => {
    if (await cleanupOldEntries(cleanup)) await query.refresh();
  };

  return (
    <main className="mx-auto max-w-[1400px] space-y-6 p-6">
      <PageDataHeader title={title} subtitle={subtitle}>
        <RefreshButton onClick={() => void query.refresh()} isLoading={isLoading} />
        <FilterToggleButton onClick={filters.toggle} activeFiltersCount={filterCount} />
        <Button variant="destructive" size="sm" onClick={() => void removeOld()}>
          <Trash2 aria-hidden />
          {t('Limpar Antigos')}
        </Button>
      </PageDataHeader>

      {filters.open && (
        <FilterPanel onApply={filters.apply} onClear={filters.clear}>
          {panel}
        </FilterPanel>
      )}

      {isLoading ? (
        <LoadingSpinner />
      ) : data.items.length === 0 ? (
        <>
          {error && <ErrorMessage error={error} type={errorType} />}
          <EmptyState icon={<ScrollText />} message={emptyText} hasFilters={filterCount > 0} onClearFilters={filters.clear} />
        </>
      ) : (
        children(data.items)
      )}

      <PaginationFooter
        isLoading={isLoading}
        hasItems={data.items.length > 0}
        currentPage={data.page}
        totalPages={data.total_pages}
        total={data.total}
        perPage={data.per_page}
        onPageChange={query.goToPage}
      />
    </main>
  );
}

interface PanelTexts {
  search: string;
  level: string;
  dateFrom: string;
  dateTo: string;
}

/** The search field of a log page's filter panel. */
export function PanelSearch<P extends PanelTexts>({ placeholder, filters }: { placeholder: string; filters: FilterPanelState<P> }) {
  return (
    <SearchInput
      label="Buscar"
      placeholder={placeholder}
      value={filters.panel.search}
      onChange={(search) => filters.setPanel((p) => ({ ...p, search }))}
    />
  );
}

/** The level choice of a log page's filter panel. */
export function PanelLevel<P extends PanelTexts>({ label, options, filters }: { label: string; options: Option[]; filters: FilterPanelState<P> }) {
  return <SelectInput label={label} value={filters.panel.level} options={options} onChange={(level) => filters.setPanel((p) => ({ ...p, level }))} />;
}

/** The period of a log page's filter panel. */
export function PanelPeriod<P extends PanelTexts>({ label, filters }: { label: string; filters: FilterPanelState<P> }) {
  return (
    <DateRangeInput
      label={label}
      dateFrom={filters.panel.dateFrom}
      dateTo={filters.panel.dateTo}
      onDateFromChange={(dateFrom) => filters.setPanel((p) => ({ ...p, dateFrom }))}
      onDateToChange={(dateTo) => filters.setPanel((p) => ({ ...p, dateTo }))}
    />
  );
}
