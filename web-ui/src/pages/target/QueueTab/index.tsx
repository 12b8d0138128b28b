import { Inbox, RotateCcw, Trash2, XCircle } from 'lucide-react';
import { useEffect, useMemo, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import { FilterPanel, FilterToggleButton, LoadingSpinner, RefreshButton } from '@/components/PageDataView';
import { TableContainer, TableHeaderCell } from '@/components/PageDataTable';
import { Pagination } from '@/components/Pagination';
import { SortableTableHeader, type SortDirection } from '@/components/SortableTableHeader';
import { Button } from '@/components/ui/Button';
import { Checkbox } from '@/components/ui/Checkbox';
import { folderLabel, ProgressCell, StatusBadge, UploadFileCell } from '@/components/upload/queueCells';
import { QueueCounterCards } from '@/components/upload/QueueCounterCards';
import { QueueFilterFields } from '@/components/upload/QueueFilterFields';
import { useReloadOnCountersChange } from '@/hooks/useActiveListRefresh';
import { useQueueItemsPaginated } from '@/pages/target/hooks/useQueueItemsPaginated';
import { clearableFinished, useQueueStats } from '@/hooks/useStats';
import i18n from '@/i18n';
import { formatDatePTBR } from '@/lib/date';
import { tError } from '@/lib/errorMessage';
import { getQueueStatusGroupStatuses, parseQueueStatusQuery } from '@/lib/queueStatusFilters';
import { showToast } from '@/lib/toastMessage';
import { applyPanel, countActiveFilters, emptyPanel, PANEL_KEYS, type QueuePanelState } from '@/lib/uploadsQuery';
import { formatFileSize } from '@/lib/validationHelpers';
import type { QueueItemsQueryParams } from '@/types/queue';
import type { TargetType } from '@/types/target';
import { getRecurrentQueueIssue, QueueIssueBanner } from './queueIssueBanner';
import { buildClearCompletedToastMessage, retrySelectionToast } from './queueNotifications';
import * as queueService from '@/services/queueService';

export const STALE_QUEUE_REFRESH_INTERVAL_MS = 300_000;
export const QUEUE_COUNTERS_POLL_MS = 1000;

export interface QueueTabProps {
  target: { id: string | number };
  targetType?: TargetType;
  /** The webview's own confirmation, asked before the local data reset. */
  confirm?: (message: string) => boolean;
}

/** The panel-controlled parameters of a query, every one present so a merge replaces them all. */
function panelFilters(query: QueueItemsQueryParams): Partial<QueueItemsQueryParams> {
  return Object.fromEntries(PANEL_KEYS.map((key) => [key, query[key as keyof QueueItemsQueryParams]]));
}

/** The table's filters as the counters take them: every set filter but the status. */
function counterFilters(params: QueueItemsQueryParams): Record<string, unknown> {
  return Object.fromEntries(
    PANEL_KEYS.filter((key) => key !== 'status' && key !== 'target_id')
      .map((key) => [key, params[key as keyof QueueItemsQueryParams]])
      .filter(([, value]) => value !== undefined && value !== '' && value !== false),
  );
}

/** One target's part of the upload queue: counters, filters, the table and its batch actions. */
export function QueueTab({ target, confirm }: QueueTabProps) {
  const { t } = useTranslation();
  const targetId = String(target.id);
  const table = useQueueItemsPaginated(targetId);
  const { params } = table;
  const counterScope = JSON.stringify(counterFilters(params));
  const stats = useQueueStats(targetId, QUEUE_COUNTERS_POLL_MS, counterFilters(params));
  const counters = stats.data;
  useReloadOnCountersChange(counters, counterScope, !stats.isLoading && stats.error === null, table.refresh);
  const rows = table.data.items;

  const [panel, setPanel] = useState<QueuePanelState>(() => emptyPanel());
  const [panelOpen, setPanelOpen] = useState(false);
  const [selection, setSelection] = useState<Set<string>>(() => new Set());
  const [tableAnswered, setTableAnswered] = useState(false);
  const [statsAnswered, setStatsAnswered] = useState(false);

  useEffect(() => {
    if (!table.isLoading) setTableAnswered(true);
  }, [table.isLoading]);
  useEffect(() => {
    if (!stats.isLoading) setStatsAnswered(true);
  }, [stats.isLoading]);

  const statusQuery = params.status;
  useEffect(() => {
    setPanel((p) => ({ ...p, statuses: parseQueueStatusQuery(statusQuery) }));
  }, [statusQuery]);

  const { refresh: refreshTable } = table;
  const { refresh: refreshStats } = stats;
  const reload = async () => {
    await Promise.all([refreshTable(), refreshStats()]);
  };
  useEffect(() => {
    const timer = setInterval(() => {
      void refreshTable();
      void refreshStats();
    }, STALE_QUEUE_REFRESH_INTERVAL_MS);
    return () => clearInterval(timer);
  }, [refreshTable, refreshStats]);

  const filterCount = countActiveFilters({ ...params, target_id: undefined });
  const hasActiveFilters = filterCount > 0;
  const selectedStatus = parseQueueStatusQuery(params.status);
  const issue = useMemo(() => getRecurrentQueueIssue(rows), [rows]);

  const applyState = (state: QueuePanelState) =>
    table.setFilters(panelFilters(applyPanel({ ...params }, { ...state, targetId })));
  const applyFromPanel = () => {
    applyState(panel);
    setPanelOpen(false);
  };
  const clearFilters = () => {
    setPanel(emptyPanel());
    table.clearFilters();
    setPanelOpen(false);
  };
  const sort = (field: string, direction: SortDirection) =>
    table.setFilters({ order_by: field as QueueItemsQueryParams['order_by'], order_dir: direction });
  const currentSort = params.order_by ? { field: params.order_by, direction: params.order_dir ?? 'DESC' } : null;

  const finished = clearableFinished(counters);
  const clearFinished = async () => {
    if (finished === 0) return void toast.info(i18n.t('Nenhum item concluído ou falhado para limpar'));
    try {
      const deleted = await queueService.clearTargetQueue('clear_completed_and_failed', targetId);
      if (deleted > 0) {
        toast.success(
          buildClearCompletedToastMessage({
            deletedCount: deleted,
            completedCount: counters.done,
            failedCount: counters.failed,
            cancelledCount: counters.cancelled,
            hasActiveFilters,
          }),
        );
      } else {
        toast.info(i18n.t('Nenhum item concluído ou falhado para limpar'));
      }
      await reload();
    } catch (e) {
      toast.error(tError(e, 'Erro ao limpar itens da fila'));
    }
  };

  const retrySelected = async () => {
    if (selection.size === 0) return void toast.warning(i18n.t('Selecione pelo menos um upload falhado para retentar'));
    try {
      const retried = await queueService.onUploads('retry_uploads_batch', [...selection]);
      showToast(retrySelectionToast(retried, selection.size));
      setSelection(new Set());
      await reload();
    } catch (e) {
      toast.error(i18n.t('Erro ao retentar uploads'), { description: tError(e, 'Erro desconhecido') });
    }
  };

  const cancelSelected = async () => {
    if (selection.size === 0) return void toast.warning(i18n.t('Selecione pelo menos um upload para cancelar'));
    try {
      const cancelled = await queueService.onUploads('cancel_uploads_batch', [...selection]);
      toast.success(i18n.t('{{count}} uploads cancelados', { count: cancelled }));
      setSelection(new Set());
      await reload();
    } catch (e) {
      toast.error(tError(e, 'Erro ao cancelar uploads'));
    }
  };

  const toggleRow = (id: string) =>
    setSelection((s) => {
      const next = new Set(s);
      if (!next.delete(id)) next.add(id);
      return next;
    });
  const allOnScreen = rows.length > 0 && rows.every((r) => selection.has(r.id));
  const someOnScreen = rows.some((r) => selection.has(r.id));

  if (!(tableAnswered && statsAnswered) && rows.length === 0) return <LoadingSpinner />;
  if (counters.total === 0 && rows.length === 0 && !hasActiveFilters && !table.error) {
    return (
      <div className="flex flex-col items-center justify-center gap-2 py-16 text-center text-muted-foreground">
        <Inbox className="h-10 w-10" aria-hidden />
        <h3 className="text-lg font-medium text-foreground">{t('Fila vazia')}</h3>
        <p>{t('Nenhum arquivo na fila de upload para este álbum/evento.')}</p>
      </div>
    );
  }

  const columns = 9;
  return (
    <div className="space-y-4">
      {issue && <QueueIssueBanner issue={issue} confirm={confirm} />}

      <div className="flex flex-wrap items-center justify-between gap-3">
        <h2 className="text-lg font-semibold">{t('Fila de Upload')}</h2>
        <div className="flex flex-wrap items-center gap-2">
          {selection.size > 0 && (
            <>
              <Button size="sm" className="bg-green-600 text-white hover:bg-green-700" onClick={() => void retrySelected()}>
                <RotateCcw aria-hidden />
                {t('Retentar ({{count}})', { count: selection.size })}
              </Button>
              <Button size="sm" variant="outline" onClick={() => void cancelSelected()}>
                <XCircle aria-hidden />
                {t('Cancelar ({{count}})', { count: selection.size })}
              </Button>
            </>
          )}
          {finished > 0 && (
            <Button size="sm" variant="destructive" onClick={() => void clearFinished()}>
              <Trash2 aria-hidden />
              {t('Limpar Concluídos/Falhados ({{count}})', { count: finished })}
            </Button>
          )}
          <RefreshButton onClick={() => void reload()} isLoading={table.isLoading} />
          <FilterToggleButton onClick={() => setPanelOpen((o) => !o)} activeFiltersCount={filterCount} />
        </div>
      </div>

      {panelOpen && (
        <FilterPanel onApply={applyFromPanel} onClear={clearFilters}>
          <QueueFilterFields panel={panel} setPanel={setPanel} />
        </FilterPanel>
      )}

      <QueueCounterCards
        counters={counters}
        selectedStatus={selectedStatus}
        onPick={(group) => applyState({ ...panel, statuses: group ? getQueueStatusGroupStatuses(group) : [] })}
      />

      <TableContainer>
        <thead>
          <tr>
            <th scope="col" className="w-10 px-4 py-3">
              <Checkbox
                aria-label={t('Selecionar todos')}
                checked={allOnScreen ? true : someOnScreen ? 'indeterminate' : false}
                onCheckedChange={(c) => setSelection(c === true ? new Set(rows.map((r) => r.id)) : new Set())}
              />
            </th>
            <TableHeaderCell>Pasta</TableHeaderCell>
            <TableHeaderCell>Arquivo</TableHeaderCell>
            <SortableTableHeader label="Tamanho" sortKey="file_size" currentSort={currentSort} onSort={sort} />
            <TableHeaderCell>Status</TableHeaderCell>
            <SortableTableHeader label="Progresso" sortKey="progress" currentSort={currentSort} onSort={sort} />
            <TableHeaderCell>Origem</TableHeaderCell>
            <TableHeaderCell>Tentativas</TableHeaderCell>
            <SortableTableHeader label="Data" sortKey="created_at" currentSort={currentSort} onSort={sort} />
          </tr>
        </thead>
        <tbody>
          {table.error ? (
            <tr>
              <td colSpan={columns} className="px-4 py-6 text-center text-red-600">
                {t('Erro ao carregar: {{detail}}', { detail: i18n.t(table.error, { defaultValue: table.error }) })}
              </td>
            </tr>
          ) : rows.length === 0 ? (
            <tr>
              <td colSpan={columns} className="px-4 py-6 text-center text-muted-foreground">
                {t(hasActiveFilters ? 'Nenhum item encontrado com os filtros aplicados' : 'Nenhum item na fila')}
              </td>
            </tr>
          ) : (
            rows.map((row) => (
              <tr key={row.id} className="border-t align-top">
                <td className="px-4 py-2">
                  <Checkbox aria-label={row.file_name} checked={selection.has(row.id)} onCheckedChange={() => toggleRow(row.id)} />
                </td>
                <td className="px-4 py-2">{folderLabel(row.subfolder)}</td>
                <td className="max-w-xs px-4 py-2">
                  <UploadFileCell row={row} />
                </td>
                <td className="whitespace-nowrap px-4 py-2">{formatFileSize(row.file_size)}</td>
                <td className="px-4 py-2">
                  <StatusBadge status={row.status} capitals />
                </td>
                <td className="px-4 py-2">
                  <ProgressCell progress={row.progress} />
                </td>
                <td className="whitespace-nowrap px-4 py-2">{row.monitoring_id != null ? t('Monitoramento') : t('Up. Manual')}</td>
                <td className="px-4 py-2">{row.retries > 0 ? `${row.retries}x` : '-'}</td>
                <td className="whitespace-nowrap px-4 py-2">{formatDatePTBR(row.discovered_at, false)}</td>
              </tr>
            ))
          )}
        </tbody>
      </TableContainer>

      {table.data.total_pages > 1 && (
        <Pagination
          currentPage={table.data.page}
          totalPages={table.data.total_pages}
          total={table.data.total}
          perPage={table.data.per_page}
          onPageChange={table.goToPage}
        />
      )}
    </div>
  );
}

export default QueueTab;
