import { CheckCircle2, Clock, FolderOpen, LoaderCircle, RotateCcw, Trash2, XCircle } from 'lucide-react';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useSearchParams } from 'react-router-dom';
import { toast } from 'sonner';
import {
  DateRangeInput,
  EmptyState,
  ErrorMessage,
  FilterPanel,
  FilterToggleButton,
  LoadingSpinner,
  type Option,
  PageDataHeader,
  PaginationFooter,
  RadioGroup,
  RefreshButton,
  SearchInput,
  SelectInput,
  TableContainer,
  TableHeaderCell,
} from '@/components/PageDataView';
import { SortableTableHeader, type SortDirection } from '@/components/SortableTableHeader';
import { UploadErrorDetails } from '@/components/upload/UploadErrorDetails';
import { Button } from '@/components/ui/button';
import { Checkbox } from '@/components/ui/checkbox';
import i18n from '@/i18n';
import { ask, invoke } from '@/lib/shell';
import { albumService } from '@/services/album.service';
import { eventoService } from '@/services/evento.service';
import { cn } from '@/lib/utils';
import {
  isQueueStatusGroupSelected,
  normalizeQueueStatusParam,
  parseQueueStatusQuery,
  QUEUE_STATUS_OPTIONS,
  getQueueStatusGroupStatuses,
  toggleQueueStatus,
} from '@/pages/Target/QueueTab/queueStatusFilters';
import { formatDatePTBR } from '@/utils/date.utils';
import { tError } from '@/utils/errorMessage';
import { formatFileSize } from '@/utils/validation-helpers';
import {
  applyPanel,
  CANCELLABLE,
  cancelOutcome,
  CLEARABLE,
  clearOutcome,
  COUNTER_CARDS,
  countActiveFilters,
  countersFromRows,
  countersFromStats,
  emptyPanel,
  type QueueCounters,
  type QueuePanelState,
  refreshSelectionStatuses,
  RETRYABLE,
  retryOutcome,
  selectedWithStatus,
  type ToastMessage,
  type UploadsQueryParams,
} from '@/utils/uploadsQuery';

export interface UploadEntryPaginated {
  id: string;
  target_id: string;
  target_name?: string | null;
  monitoring_id?: number | null;
  subfolder?: string | null;
  status: string;
  progress: number;
  error?: string | null;
  error_user_message?: string | null;
  error_kind?: string | null;
  file_name: string;
  file_path?: string | null;
  file_size: number;
  created_at?: string | null;
}

interface UploadsPage {
  items: UploadEntryPaginated[];
  total: number;
  page: number;
  per_page: number;
  total_pages: number;
}

export interface QueueTarget {
  id: string;
  title: string;
  kind: 'album' | 'evento';
}

export const QUEUE_PAGE_SIZE = 50;
export const STALE_REFRESH_MS = 300_000;
export const ACTIVE_REFRESH_MS = 5_000;

const firstQuery = (status?: string): UploadsQueryParams => ({
  page: 1,
  per_page: QUEUE_PAGE_SIZE,
  ...(status ? { status } : {}),
});

const SIZE_OPTIONS: Option[] = [
  { value: '', label: 'Todos' },
  { value: 'small', label: '< 1MB' },
  { value: 'medium', label: '1-10MB' },
  { value: 'large', label: '10-100MB' },
  { value: 'xlarge', label: '> 100MB' },
];
const MEDIA_OPTIONS: Option[] = [
  { value: '', label: 'Todos' },
  { value: 'photo', label: 'Foto' },
  { value: 'video', label: 'Vídeo' },
];
const ORIGIN_OPTIONS: Option[] = [
  { value: 'all', label: 'Todos' },
  { value: 'manual', label: 'Manual' },
  { value: 'monitoring', label: 'Monitoramento' },
];

const STATUS_STYLE: Record<string, string> = {
  preparing: 'bg-purple-100 text-purple-800',
  pending: 'bg-gray-100 text-gray-800',
  uploading: 'bg-blue-100 text-blue-800',
  retrying: 'bg-yellow-100 text-yellow-800',
  done: 'bg-green-100 text-green-800',
  failed: 'bg-red-100 text-red-800',
  cancelled: 'bg-gray-50 text-gray-500',
};

function showToast(message: ToastMessage) {
  const title = i18n.t(message.title, { count: message.titleCount });
  const description = message.description ? i18n.t(message.description, { count: message.descriptionCount }) : undefined;
  toast[message.kind](title, description ? { description } : undefined);
}

function StatusBadge({ status }: { status: string }) {
  const Icon = status === 'uploading' ? LoaderCircle : status === 'done' ? CheckCircle2 : status === 'failed' ? XCircle : Clock;
  return (
    <span className={cn('inline-flex items-center gap-1 rounded-full px-2 py-0.5 text-xs font-medium', STATUS_STYLE[status] ?? STATUS_STYLE.pending)}>
      <Icon className={cn('h-3 w-3', status === 'uploading' && 'animate-spin')} aria-hidden />
      {status}
    </span>
  );
}

/** The user's albums and events for the target filter; a list that fails to load is left out. */
export async function loadQueueTargets(): Promise<QueueTarget[]> {
  const [albums, events] = await Promise.all([
    albumService.getAll().catch(() => []),
    eventoService.getAll().catch(() => []),
  ]);
  const entry = (kind: QueueTarget['kind']) => (e: { id: string; title?: string | null }) => ({ id: String(e.id), title: e.title ?? '', kind });
  return [...albums.map(entry('album')), ...events.map(entry('evento'))];
}

/** The whole upload queue, every album and event together. */
export function Queues({ loadTargets = loadQueueTargets }: { loadTargets?: () => Promise<QueueTarget[]> }) {
  const { t } = useTranslation();
  const [searchParams] = useSearchParams();
  const routeStatus = normalizeQueueStatusParam(searchParams.get('status'));

  const [params, setParams] = useState<UploadsQueryParams>(() => firstQuery(routeStatus));
  const [panel, setPanel] = useState<QueuePanelState>(() => emptyPanel(parseQueueStatusQuery(routeStatus)));
  const [panelOpen, setPanelOpen] = useState(false);
  const [page, setPage] = useState<UploadsPage>({ items: [], total: 0, page: 1, per_page: QUEUE_PAGE_SIZE, total_pages: 0 });
  const [counters, setCounters] = useState<QueueCounters>(() => countersFromStats([]));
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  // Selected ids with the status last seen for each, so actions can count ids off this page.
  const [selection, setSelection] = useState<Map<string, string>>(() => new Map());
  const [targets, setTargets] = useState<QueueTarget[]>([]);
  const appliedRouteStatus = useRef<string | undefined | null>(null);
  const sequence = useRef(0);

  useEffect(() => {
    if (appliedRouteStatus.current === routeStatus) return;
    const first = appliedRouteStatus.current === null;
    appliedRouteStatus.current = routeStatus;
    if (first) return;
    setPanel(emptyPanel(parseQueueStatusQuery(routeStatus)));
    setPanelOpen(false);
    setParams((p) => ({ ...firstQuery(routeStatus), per_page: p.per_page }));
  }, [routeStatus]);

  useEffect(() => {
    if (!loadTargets) return;
    loadTargets().then(setTargets, (e) => console.error('[Queues] falha ao carregar destinos:', e));
  }, [loadTargets]);

  const key = JSON.stringify(params);
  const load = useCallback(async () => {
    const seq = ++sequence.current;
    const query = JSON.parse(key) as UploadsQueryParams;
    setLoading(true);
    try {
      const answer = await invoke<UploadsPage>('query_uploads_paginated', { params: query });
      if (seq !== sequence.current) return;
      const items = answer?.items ?? [];
      setPage({ ...answer, items });
      setError(null);
      setSelection((s) => refreshSelectionStatuses(s, items));
      try {
        setCounters(countersFromStats(await invoke<number[]>('get_uploads_stats', { params: query })));
      } catch (e) {
        console.error('[Queues] falha ao buscar contadores:', e);
        if (seq === sequence.current) setCounters(countersFromRows(items, answer?.total ?? items.length));
      }
    } catch (e) {
      if (seq !== sequence.current) return;
      console.error('[Queues] falha ao buscar uploads:', e);
      setError(tError(e, 'Erro desconhecido'));
    } finally {
      if (seq === sequence.current) setLoading(false);
    }
  }, [key]);

  useEffect(() => {
    void load();
    const stale = setInterval(() => void load(), STALE_REFRESH_MS);
    return () => {
      clearInterval(stale);
      sequence.current += 1;
    };
  }, [load]);

  const active = page.items.some((i) => i.status === 'uploading' || i.status === 'retrying');
  useEffect(() => {
    if (!active) return;
    const timer = setInterval(() => void load(), ACTIVE_REFRESH_MS);
    return () => clearInterval(timer);
  }, [active, load]);

  const applyQuery = (next: UploadsQueryParams) => setParams(next);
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
    applyQuery({ ...params, order_by: field as UploadsQueryParams['order_by'], order_dir: direction, page: 1 });
  const currentSort = params.order_by ? { field: params.order_by, direction: params.order_dir ?? 'DESC' } : null;

  const selectedStatus = parseQueueStatusQuery(params.status);
  const filterCount = countActiveFilters(params);
  const hasSelection = selection.size > 0;
  const toClear = selectedWithStatus(selection, CLEARABLE);
  const toRetry = selectedWithStatus(selection, RETRYABLE);
  const toCancel = selectedWithStatus(selection, CANCELLABLE);
  const allOnPage = page.items.length > 0 && page.items.every((i) => selection.has(i.id));

  const toggleRow = (row: UploadEntryPaginated) =>
    setSelection((s) => {
      const next = new Map(s);
      if (!next.delete(row.id)) next.set(row.id, row.status);
      return next;
    });
  const toggleAll = (checked: boolean) =>
    setSelection(checked ? new Map(page.items.map((i) => [i.id, i.status])) : new Map());

  const afterBatch = async () => {
    setSelection(new Map());
    await load();
  };

  const clearFailures = async () => {
    const count = hasSelection ? toClear.length : counters.failed;
    if (count === 0) return void toast.info(i18n.t('Nenhuma falha para limpar'));
    const scope = i18n.t(hasSelection ? 'selecionada(s)' : 'da fila');
    const yes = await ask(i18n.t('Deseja remover {{count}} falha(s) {{scope}}?', { count, scope }), {
      title: i18n.t('Limpar Falhas'),
      kind: 'warning',
      okLabel: i18n.t('Sim, Limpar'),
      cancelLabel: i18n.t('Não'),
    });
    if (!yes) return;
    try {
      const k = hasSelection
        ? await invoke<number>('clear_failed_uploads_batch', { uploadIds: toClear })
        : await invoke<number>('clear_failed_uploads', { params });
      showToast(clearOutcome(k));
      await afterBatch();
    } catch (e) {
      toast.error(tError(e, 'Erro ao limpar falhas'));
    }
  };

  const retry = async () => {
    if (hasSelection && toRetry.length === 0) {
      return void toast.warning(i18n.t('Selecione pelo menos um upload falhado para retentar'));
    }
    try {
      const k = hasSelection
        ? await invoke<number>('retry_uploads_batch', { uploadIds: [...selection.keys()] })
        : await invoke<number>('retry_failed_uploads', { params });
      showToast(retryOutcome(k));
      await afterBatch();
    } catch (e) {
      toast.error(tError(e, 'Erro ao retentar uploads'));
    }
  };

  const cancel = async () => {
    const n = toCancel.length;
    if (n === 0) return void toast.warning(i18n.t('Selecione pelo menos um upload para cancelar'));
    const yes = await ask(i18n.t('Deseja cancelar {{count}} upload(s) selecionado(s)?', { count: n }), {
      title: i18n.t('Cancelar Uploads'),
      kind: 'warning',
      okLabel: i18n.t('Sim, Cancelar'),
      cancelLabel: i18n.t('Não'),
    });
    if (!yes) return;
    try {
      const k = await invoke<number>('cancel_uploads_batch', { uploadIds: toCancel });
      showToast(cancelOutcome(n, k));
      await afterBatch();
    } catch (e) {
      toast.error(tError(e, 'Erro ao cancelar uploads'));
    }
  };

  const openLocation = async (path: string) => {
    try {
      await invoke('open_file_location', { path });
      toast.success(i18n.t('Pasta aberta!'), { duration: 2000 });
    } catch (e) {
      toast.error(tError(e, 'Erro ao abrir pasta'));
    }
  };

  const targetOptions = useMemo<Option[]>(
    () => [
      { value: '', label: 'Todos os albuns/eventos' },
      ...targets.map((tg) => ({
        value: tg.id,
        label: i18n.t(tg.kind === 'album' ? 'Álbum: {{title}}' : 'Evento: {{title}}', { title: tg.title }),
      })),
    ],
    [targets],
  );

  const showClear = hasSelection ? toClear.length > 0 : counters.failed > 0;
  const showRetry = hasSelection ? toRetry.length > 0 : counters.failed > 0;

  return (
    <div className="space-y-6 p-6">
      <PageDataHeader title="Fila Global de Uploads" subtitle="Todos os uploads do sistema (todos os albuns/eventos)">
        {showClear && (
          <Button size="sm" variant="destructive" onClick={() => void clearFailures()}>
            <Trash2 aria-hidden />
            {t('Limpar falhas ({{count}})', { count: hasSelection ? toClear.length : counters.failed })}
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
        <RefreshButton onClick={() => void load()} isLoading={loading} />
        <FilterToggleButton onClick={() => setPanelOpen((o) => !o)} activeFiltersCount={filterCount} />
      </PageDataHeader>

      {error && <ErrorMessage error={error} type="uploads" />}

      {panelOpen && (
        <FilterPanel onApply={() => applyPanelState(panel)} onClear={clearAll}>
          <SearchInput
            label="Buscar por arquivo"
            placeholder="Buscar por nome do arquivo..."
            value={panel.search}
            onChange={(search) => setPanel((p) => ({ ...p, search }))}
          />
          <fieldset>
            <legend className="mb-1 block text-xs font-medium uppercase tracking-wide text-muted-foreground">{t('Status')}</legend>
            <div className="flex flex-wrap gap-x-3 gap-y-1">
              {QUEUE_STATUS_OPTIONS.map((o) => (
                <label key={o.value} className="flex items-center gap-1.5 text-sm">
                  <input
                    type="checkbox"
                    className="h-4 w-4 accent-brand"
                    checked={panel.statuses.includes(o.value)}
                    onChange={() => setPanel((p) => ({ ...p, statuses: toggleQueueStatus(p.statuses, o.value) }))}
                  />
                  {t(o.label)}
                </label>
              ))}
            </div>
          </fieldset>
          <SelectInput label="Target" value={panel.targetId} options={targetOptions} onChange={(targetId) => setPanel((p) => ({ ...p, targetId }))} />
          <DateRangeInput
            label="Data de Criação"
            dateFrom={panel.dateFrom}
            dateTo={panel.dateTo}
            onDateFromChange={(dateFrom) => setPanel((p) => ({ ...p, dateFrom }))}
            onDateToChange={(dateTo) => setPanel((p) => ({ ...p, dateTo }))}
          />
          <SelectInput
            label="Tamanho"
            value={panel.sizeClass}
            options={SIZE_OPTIONS}
            onChange={(v) => setPanel((p) => ({ ...p, sizeClass: v as QueuePanelState['sizeClass'] }))}
          />
          <SelectInput
            label="Tipo de Mídia"
            value={panel.mediaType}
            options={MEDIA_OPTIONS}
            onChange={(v) => setPanel((p) => ({ ...p, mediaType: v as QueuePanelState['mediaType'] }))}
          />
          <RadioGroup
            label="Origem"
            value={panel.origin}
            options={ORIGIN_OPTIONS}
            onChange={(v) => setPanel((p) => ({ ...p, origin: v as QueuePanelState['origin'] }))}
          />
        </FilterPanel>
      )}

      <div className="grid grid-cols-2 gap-3 sm:grid-cols-5">
        {COUNTER_CARDS.map((card) => {
          const ringed = card.group ? isQueueStatusGroupSelected(selectedStatus, card.group) : selectedStatus.length === 0;
          const size = counters[card.size];
          return (
            <button
              key={card.label}
              type="button"
              aria-pressed={ringed}
              onClick={() => applyPanelState({ ...panel, statuses: card.group ? getQueueStatusGroupStatuses(card.group) : [] })}
              className={cn('relative rounded-lg border bg-card p-4 text-left shadow-sm', ringed && 'ring-2 ring-brand')}
            >
              <div className="text-xs uppercase text-muted-foreground">{t(card.label)}</div>
              <div className="text-2xl font-semibold">{counters[card.count]}</div>
              {size > 0 && <div className="absolute bottom-2 right-3 text-xs text-muted-foreground">{formatFileSize(size)}</div>}
            </button>
          );
        })}
      </div>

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
                  <Checkbox aria-label={row.file_name} checked={selection.has(row.id)} onCheckedChange={() => toggleRow(row)} />
                </td>
                <td className="px-4 py-2">{row.target_name || row.target_id}</td>
                <td className="px-4 py-2">{row.subfolder?.trim() ? row.subfolder : t('Raiz')}</td>
                <td className="max-w-xs px-4 py-2">
                  <div className="flex items-center gap-1">
                    <span className="truncate" title={row.file_name}>
                      {row.file_name}
                    </span>
                    {row.file_path && (
                      <Button
                        variant="ghost"
                        size="icon"
                        className="h-6 w-6 shrink-0"
                        title={t('Abrir no Finder')}
                        aria-label={t('Abrir no Finder')}
                        onClick={() => void openLocation(row.file_path as string)}
                      >
                        <FolderOpen className="h-3.5 w-3.5" aria-hidden />
                      </Button>
                    )}
                  </div>
                  <UploadErrorDetails
                    userMessage={row.error_user_message}
                    technicalError={row.error}
                    errorKind={row.error_kind}
                    filePath={row.file_path}
                    uploadId={row.id}
                    targetId={row.target_id}
                    monitoringId={row.monitoring_id}
                  />
                </td>
                <td className="whitespace-nowrap px-4 py-2">{formatFileSize(row.file_size)}</td>
                <td className="px-4 py-2">
                  <StatusBadge status={row.status} />
                </td>
                <td className="px-4 py-2">
                  <div className="flex items-center gap-2">
                    <div className="h-2 w-[100px] max-w-full rounded-full bg-gray-200">
                      <div className="h-2 rounded-full bg-brand" style={{ width: `${Math.min(100, Math.max(0, row.progress))}%` }} />
                    </div>
                    <span className="text-xs">{Math.round(row.progress)}%</span>
                  </div>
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
        onPageChange={(p) => applyQuery({ ...params, page: p })}
      />
    </div>
  );
}

export default Queues;
