import { FileIcon, FileVideo, FolderOpen, ImageIcon, Loader2, RefreshCw, Search, X } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import { Pagination } from '@/components/Pagination';
import { SortableTableHeader, type SortDirection } from '@/components/SortableTableHeader';
import { Badge } from '@/components/ui/Badge';
import { Button } from '@/components/ui/Button';
import { type MonitoringFilesFilters, useMonitoringFilesPaginated } from '@/pages/target/hooks/useMonitoringFilesPaginated';
import i18n from '@/i18n';
import { formatDatePTBR } from '@/lib/date';
import { tError } from '@/lib/errorMessage';
import { cn } from '@/lib/utils';
import { formatBytes } from '@/validation/rules';
import { EMPTY_MESSAGES, FILE_STATUS, FILE_VERDICTS, folderCell, MODE_TITLES, type MonitoringTableMode } from './monitoringModes';
import { openFileLocation } from '@/services/systemService';

export const PAGE_SIZES = [24, 50, 100, 200] as const;

const controlClass =
  'h-8 rounded-md border border-input bg-background px-2 text-sm focus:border-brand focus:outline-none focus:ring-2 focus:ring-brand/40';

// i18n-dynamic: status labels are keys of FILE_STATUS
function StatusBadge({ status }: { status: string }) {
  const { t } = useTranslation();
  const known = FILE_STATUS[status];
  return <Badge variant={known?.badge ?? 'outline'}>{known ? t(known.label) : status}</Badge>;
}

function MediaIcon({ type }: { type: string | null | undefined }) {
  if (type === 'photo') return <ImageIcon className="h-4 w-4 shrink-0 text-brand-strong" aria-hidden />;
  if (type === 'video') return <FileVideo className="h-4 w-4 shrink-0 text-purple-600" aria-hidden />;
  return <FileIcon className="h-4 w-4 shrink-0 text-muted-foreground" aria-hidden />;
}

async function openLocation(path: string) {
  try {
    await openFileLocation(path);
  } catch (e) {
    toast.error(tError(e, 'Erro ao abrir no Finder'));
  }
}

export interface MonitoringFilesTableProps {
  targetId: string;
  mode: MonitoringTableMode;
  visible: boolean;
}

// i18n-dynamic: mode titles, empty texts and verdict labels are keys of monitoringModes
/** The files of one monitoring counter, paged by the back end. */
export function MonitoringFilesTable({ targetId, mode, visible }: MonitoringFilesTableProps) {
  const { t } = useTranslation();
  const table = useMonitoringFilesPaginated(targetId, mode, { enabled: visible, perPage: 50 });
  const { filters, items, total } = table;
  const verdictFilter = mode === 'discovered' || mode === 'ignored';
  const sort = filters.order_by ? { field: filters.order_by, direction: filters.order_dir ?? 'DESC' } : null;
  const onSort = (field: string, direction: SortDirection) =>
    table.setFilters({ order_by: field as MonitoringFilesFilters['order_by'], order_dir: direction });

  let body: JSX.Element;
  if (table.isLoading && items.length === 0) {
    body = (
      <div className="flex items-center justify-center gap-2 py-10 text-muted-foreground" role="status">
        <Loader2 className="h-5 w-5 animate-spin" aria-hidden />
        {t('Carregando...')}
      </div>
    );
  } else if (table.error) {
    body = (
      <div className="flex flex-col items-center gap-2 py-10 text-center">
        <p className="font-medium text-destructive">{t('Erro ao carregar dados')}</p>
        <p className="text-sm text-muted-foreground">{i18n.t(table.error, { defaultValue: table.error })}</p>
        <Button size="sm" variant="outline" onClick={() => void table.refresh()}>
          {t('Tentar novamente')}
        </Button>
      </div>
    );
  } else if (items.length === 0) {
    body = <p className="py-10 text-center text-sm text-muted-foreground">{t(EMPTY_MESSAGES[mode])}</p>;
  } else {
    body = (
      <div className="overflow-x-auto">
        <table className="w-full text-sm">
          <thead className="border-b bg-muted/40">
            <tr>
              <th scope="col" className="px-4 py-3 text-left text-xs font-medium uppercase tracking-wide text-muted-foreground">
                {t('Pasta')}
              </th>
              <SortableTableHeader label="Arquivo" sortKey="file_name" currentSort={sort} onSort={onSort} />
              <SortableTableHeader label="Tamanho" sortKey="file_size" currentSort={sort} onSort={onSort} />
              <SortableTableHeader label="Status" sortKey="status" currentSort={sort} onSort={onSort} />
              <SortableTableHeader label="Data" sortKey="created_at" currentSort={sort} onSort={onSort} />
              <th scope="col" className="w-12 px-2 py-3" aria-label={t('Abrir no Finder')} />
            </tr>
          </thead>
          <tbody>
            {items.map((row) => {
              const folder = folderCell(row.root_path, row.subfolder);
              return (
                <tr key={`${row.file_id}:${row.target_id}`} className="border-b last:border-0 hover:bg-muted/30">
                  <td className="max-w-[200px] truncate px-4 py-2 text-muted-foreground" title={folder.tooltip ?? t('Raiz')}>
                    {folder.text ?? t('Raiz')}
                  </td>
                  <td className="max-w-[360px] px-4 py-2">
                    <span className="flex items-center gap-2" title={row.file_path}>
                      <MediaIcon type={row.media_type} />
                      <span className="truncate">{row.file_name}</span>
                    </span>
                  </td>
                  <td className="whitespace-nowrap px-4 py-2 tabular-nums">{formatBytes(row.file_size)}</td>
                  <td className="px-4 py-2">
                    <StatusBadge status={row.status} />
                  </td>
                  <td className="whitespace-nowrap px-4 py-2">{formatDatePTBR(row.created_at, false)}</td>
                  <td className="px-2 py-2">
                    <Button
                      variant="ghost"
                      size="icon"
                      className="h-8 w-8 focus-visible:ring-brand-strong focus-visible:ring-offset-0"
                      title={t('Abrir no Finder')}
                      aria-label={t('Abrir no Finder')}
                      onClick={() => void openLocation(row.file_path)}
                    >
                      <FolderOpen aria-hidden />
                    </Button>
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      </div>
    );
  }

  return (
    <section className="rounded-lg border bg-card" aria-label={t(MODE_TITLES[mode])}>
      <header className="flex flex-wrap items-center justify-between gap-3 border-b p-4">
        <div className="flex items-center gap-2">
          <h3 className="text-base font-semibold">{t(MODE_TITLES[mode])}</h3>
          <Badge variant="secondary">{total === 1 ? t('1 arquivo') : t('{{count}} arquivos', { count: total })}</Badge>
        </div>
        <div className="flex flex-wrap items-center gap-2">
          <div className="relative">
            <Search className="pointer-events-none absolute left-2 top-1/2 h-4 w-4 -translate-y-1/2 text-muted-foreground" aria-hidden />
            <input
              type="search"
              aria-label={t('Buscar arquivo...')}
              placeholder={t('Buscar arquivo...')}
              value={filters.search ?? ''}
              onChange={(e) => table.setFilters({ search: e.target.value === '' ? undefined : e.target.value })}
              className={cn(controlClass, 'w-60 pl-8')}
            />
          </div>
          {verdictFilter && (
            <select
              aria-label={t('Filtrar por status')}
              title={t('Filtrar por status')}
              className={controlClass}
              value={filters.status ?? ''}
              onChange={(e) => table.setFilters({ status: e.target.value || undefined })}
            >
              <option value="">{t('Todos os status')}</option>
              {FILE_VERDICTS.map((v) => (
                <option key={v} value={v}>
                  {t(FILE_STATUS[v].label)}
                </option>
              ))}
            </select>
          )}
          <select
            aria-label={t('Filtrar por tipo')}
            title={t('Filtrar por tipo')}
            className={controlClass}
            value={filters.media_type ?? ''}
            onChange={(e) => table.setFilters({ media_type: (e.target.value || undefined) as MonitoringFilesFilters['media_type'] })}
          >
            <option value="">{t('Todos')}</option>
            <option value="photo">{t('Foto')}</option>
            <option value="video">{t('Vídeo')}</option>
          </select>
          <select
            aria-label={t('Linhas por página')}
            title={t('Linhas por página')}
            className={controlClass}
            value={table.perPage}
            onChange={(e) => table.setPerPage(Number(e.target.value))}
          >
            {PAGE_SIZES.map((n) => (
              <option key={n} value={n}>
                {n}
              </option>
            ))}
          </select>
          <Button size="sm" variant="outline" className="h-8" title={t('Limpar filtros')} disabled={table.isFetching} onClick={table.clearFilters}>
            <X aria-hidden />
            {t('Limpar')}
          </Button>
          <Button
            size="icon"
            variant="outline"
            className="h-8 w-8"
            title={t('Atualizar')}
            aria-label={t('Atualizar')}
            disabled={table.isFetching}
            onClick={() => void table.refresh()}
          >
            <RefreshCw className={cn(table.isFetching && 'animate-spin')} aria-hidden />
          </Button>
        </div>
      </header>
      {body}
      {items.length > 0 && table.totalPages > 1 && (
        <div className="border-t p-3">
          <Pagination
            currentPage={table.data.page || table.currentPage}
            totalPages={table.totalPages}
            total={total}
            perPage={table.data.per_page || table.perPage}
            onPageChange={table.goToPage}
          />
        </div>
      )}
    </section>
  );
}
