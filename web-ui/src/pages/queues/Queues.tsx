import { RotateCcw, Trash2 } from 'lucide-react';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useSearchParams } from 'react-router-dom';
import {
  EmptyState,
  ErrorMessage,
  FilterPanel,
  FilterToggleButton,
  LoadingSpinner,
  type Option,
  PageDataHeader,
  RefreshButton,
  SelectInput,
} from '@/components/PageDataView';
import { PaginationFooter, TableContainer, TableHeaderCell } from '@/components/PageDataTable';
import { SortableTableHeader, type SortDirection } from '@/components/SortableTableHeader';
import { Button } from '@/components/ui/Button';
import { Checkbox } from '@/components/ui/Checkbox';
import { folderLabel, ProgressCell, StatusBadge, UploadFileCell } from '@/components/upload/queueCells';
import { QueueCounterCards } from '@/components/upload/QueueCounterCards';
import { QueueFilterFields } from '@/components/upload/QueueFilterFields';
import { useRefreshEvery, useReloadOnCountersChange } from '@/hooks/useActiveListRefresh';
import { useQueueStats } from '@/hooks/useStats';
import { useAlbums, useEventos } from '@/pages/queues/useTargetQueries';
import { useUploadsPaginated } from '@/pages/queues/useUploadsPaginated';
import i18n from '@/i18n';
import { tKey } from '@/i18n/keys';
import { formatDatePTBR } from '@/lib/date';
import { normalizeQueueStatusParam, parseQueueStatusQuery, getQueueStatusGroupStatuses } from '@/lib/queueStatusFilters';
import {
  applyPanel,
  CANCELLABLE,
  CLEARABLE,
  countActiveFilters,
  countersFromRows,
  emptyPanel,
  type QueueCounters,
  type QueuePanelState,
  RETRYABLE,
  selectedWithStatus,
  type UploadsQueryParams,
} from '@/lib/uploadsQuery';
import { formatFileSize } from '@/lib/validationHelpers';
import type { UploadEntryPaginated } from '@/types/queue';
import { useQueueBatchActions } from './useQueueBatchActions';

export type { UploadEntryPaginated };

export interface QueueTarget {
  id: string;
  title: string;
  kind: 'album' | 'evento';
}

export const QUEUE_PAGE_SIZE = 50;
export const STALE_REFRESH_MS = 300_000;
/** The counters are polled; a change reloads the page of rows under them. */
export const QUEUE_COUNTERS_POLL_MS = 2000;

const firstQuery = (status?: string): UploadsQueryParams => ({
  page: 1,
  per_page: QUEUE_PAGE_SIZE,
  ...(status ? { status } : {}),
});

/** The user's albums and events for the target filter; a list that fails to load is left out. */
function useQueueTargets(): QueueTarget[] {
  const albums = useAlbums();
  const eventos = useEventos();
  return useMemo(() => {
    const entry = (kind: QueueTarget['kind']) => (e: { id: string; title?: string | null }) => ({ id: String(e.id), title: e.title ?? '', kind });
    return [...(albums.data ?? []).map(entry('album')), ...(eventos.data ?? []).map(entry('evento'))];
  }, [albums.data, eventos.data]);
}

/** The whole upload queue, every album and event together. */
export function Queues() {
  const { t } = useTranslation();
  const [searchParams] = useSearchParams();
  const routeStatus = normalizeQueueStatusParam(searchParams.get('status'));

  const uploads = useUploadsPaginated(firstQuery(routeStatus));
  const { data: page, params, isLoading: loading, error, refresh, selection, clearFilters, setFilters } = uploads;
  const [panel, setPanel] = useState<QueuePanelState>(() => emptyPanel(parseQueueStatusQuery(routeStatus)));
  const [panelOpen, setPanelOpen] = useState(false);
  const targets = useQueueTargets();
  const appliedRouteStatus = useRef<string | undefined | null>(null);

  /** Replaces the whole query, back at page 1 (both updates land in one render, so one fetch). */
  const applyQuery = useCallback(
    (next: UploadsQueryParams) => {
      clearFilters();
      setFilters(next);
    },
    [clearFilters, setFilters],
  );

  useEffect(() => {
    if (appliedRouteStatus.current === routeStatus) return;
    const first = appliedRouteStatus.current === null;
    appliedRouteStatus.current = routeStatus;
    if (first) return;
    setPanel(emptyPanel(parseQueueStatusQuery(routeStatus)));
    setPanelOpen(false);
    applyQuery({ ...firstQuery(routeStatus), per_page: params.per_page });
  }, [routeStatus, applyQuery, params.per_page]);

  useRefreshEvery(STALE_REFRESH_MS, refresh);

  // The counters follow the query, and every loaded page; a failed fetch falls back to the page.
  const stats = useQueueStats(null, QUEUE_COUNTERS_POLL_MS, params);
  const refreshStats = stats.refresh;
  useReloadOnCountersChange(stats.data, JSON.stringify(params), !stats.isLoading && stats.error === null, refresh);
  // Once no load is out: a page that landed while a newer load ran counts when that one fails.
  useEffect(() => {
    if (!loading) void refreshStats();
  }, [page, loading, refreshStats]);
  const shownCounters = useRef<QueueCounters>(stats.data);
  if (!stats.isLoading) shownCounters.current = stats.error ? countersFromRows(page.items, page.total) : stats.data;
  const counters = shownCounters.current;

  const applyPanelState = (state: QueuePanelState) => {
    setPanel(state);
    setPanelOpen(false);
    applyQuery(applyPanel(params, state));
  };
  const clearAll = () => {
    setPanel(emptyPanel());
    setPanelOpen(false);
    applyQuery({ page: 1, per_page: params.per_page });
  };

  const sort = (field: string, direction: SortDirection) =>
    setFilters({ order_by: field as UploadsQueryParams['order_by'], order_dir: direction });
  const currentSort = params.order_by ? { field: params.order_by, direction: params.order_dir ?? 'DESC' } : null;

  const selectedStatus = parseQueueStatusQuery(params.status);
  const filterCount = countActiveFilters(params);
  const hasSelection = selection.size > 0;
  const toClear = selectedWithStatus(selection, CLEARABLE);
  const toRetry = selectedWithStatus(selection, RETRYABLE);
  const toCancel = selectedWithStatus(selection, CANCELLABLE);
  const allOnPage = page.items.length > 0 && page.items.every((i) => selection.has(i.id));

  const toggleAll = (checked: boolean) => (checked ? uploads.selectAll() : uploads.clearSelection());

  const { clearFailures, retry, cancel } = useQueueBatchActions(uploads, counters.failed + counters.cancelled, { toClear, toRetry, toCancel });

  const targetOptions = useMemo<Option[]>(
    () => [
      { value: '', label: tKey('Todos os albuns/eventos') },
      ...targets.map((tg) => ({
        value: tg.id,
        label: i18n.t(tg.kind === 'album' ? 'Álbum: {{title}}' : 'Evento: {{title}}', { title: tg.title }),
      })),
    ],
    [targets],
  );

  const showClear = hasSelection ? toClear.length > 0 : counters.failed + counters.cancelled > 0;
  const showRetry = hasSelection ? toRetry.length > 0 : counters.failed > 0;

  return (
    <div className="space-y-6 p-6">
      <PageDataHeader title="Fila Global de Uploads" subtitle="Todos os uploads do sistema (todos os albuns/eventos)">
        {showClear && (
          <Button size="sm" variant="destructive" onClick={() => void clearFailures()}>
            <Trash2 aria-hidden />
            {t('Limpar falhas ({{count}})', { count: hasSelection ? toClear.length : counters.failed + counters.cancelled })}
          </Button>
        )}
        {showRetry && (
          <Button size="sm" className="bg-green-600 text-white hover:bg-green-700" onClick={() => void retry()}>
            <RotateCcw aria-hidden />
            {hasSelection ? t('Retentar ({{count}})', { count: toRetry.length }) : t('Retentar Todas')}
          </Button>
        )}
        {toCancel.length > 0 && (
          <Button size="sm" variant="destructive" onClick={() => void cancel()}>
            <Trash2 aria-hidden />
            {t('Cancelar ({{count}})', { count: toCancel.length })}
          </Button>
        )}
        <RefreshButton onClick={() => void refresh()} isLoading={loading} />
        <FilterToggleButton onClick={() => setPanelOpen((o) => !o)} activeFiltersCount={filterCount} />
      </PageDataHeader>

      {error && <ErrorMessage error={t(error, { defaultValue: error })} type="uploads" />}

      {panelOpen && (
        <FilterPanel onApply={() => applyPanelState(panel)} onClear={clearAll}>
          <QueueFilterFields
            panel={panel}
            setPanel={setPanel}
            afterStatus={
              <SelectInput label="Target" value={panel.targetId} options={targetOptions} onChange={(targetId) => setPanel((p) => ({ ...p, targetId }))} />
            }
          />
        </FilterPanel>
      )}

      <QueueCounterCards
        counters={counters}
        selectedStatus={selectedStatus}
        onPick={(group) => applyPanelState({ ...panel, statuses: group ? getQueueStatusGroupStatuses(group) : [] })}
      />

      {loading && page.items.length === 0 ? (
        <LoadingSpinner />
      ) : page.items.length === 0 ? (
        <EmptyState message="Nenhum upload encontrado" hasFilters={filterCount > 0} onClearFilters={clearAll} />
      ) : (
        <TableContainer>
          <thead>
            <tr>
              <th scope="col" className="w-10 px-4 py-3">
                <Checkbox
                  aria-label={t('Selecionar todos')}
                  checked={allOnPage ? true : selection.size > 0 ? 'indeterminate' : false}
                  onCheckedChange={(c) => toggleAll(c === true)}
                />
              </th>
              <TableHeaderCell>Target</TableHeaderCell>
              <TableHeaderCell>Pasta</TableHeaderCell>
              <SortableTableHeader label="Arquivo" sortKey="file_name" currentSort={currentSort} onSort={sort} />
              <SortableTableHeader label="Tamanho" sortKey="file_size" currentSort={currentSort} onSort={sort} />
              <TableHeaderCell>Status</TableHeaderCell>
              <SortableTableHeader label="Progresso" sortKey="progress" currentSort={currentSort} onSort={sort} />
              <TableHeaderCell>Origem</TableHeaderCell>
              <SortableTableHeader label="Data" sortKey="created_at" currentSort={currentSort} onSort={sort} />
            </tr>
          </thead>
          <tbody>
            {page.items.map((row) => (
              <tr key={row.id} className="border-t align-top">
                <td className="px-4 py-2">
                  <Checkbox aria-label={row.file_name} checked={selection.has(row.id)} onCheckedChange={() => uploads.toggleSelection(row.id)} />
                </td>
                <td className="px-4 py-2">{row.target_name || row.target_id}</td>
                <td className="px-4 py-2">{folderLabel(row.subfolder)}</td>
                <td className="max-w-xs px-4 py-2">
                  <UploadFileCell row={row} />
                </td>
                <td className="whitespace-nowrap px-4 py-2">{formatFileSize(row.file_size)}</td>
                <td className="px-4 py-2">
                  <StatusBadge status={row.status} />
                </td>
                <td className="px-4 py-2">
                  <ProgressCell progress={row.progress} />
                </td>
                <td className="px-4 py-2">{row.monitoring_id != null ? t('Monitoramento') : t('Up. Manual')}</td>
                <td className="whitespace-nowrap px-4 py-2">{formatDatePTBR(row.created_at, false)}</td>
              </tr>
            ))}
          </tbody>
        </TableContainer>
      )}
      <PaginationFooter
        isLoading={loading}
        hasItems={page.items.length > 0}
        currentPage={page.page}
        totalPages={page.total_pages}
        total={page.total}
        perPage={page.per_page}
        onPageChange={uploads.goToPage}
      />
    </div>
  );
}

export default Queues;
