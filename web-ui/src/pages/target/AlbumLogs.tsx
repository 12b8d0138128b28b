import { ScrollText } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { ACTIVITY_LEVEL_OPTIONS, countSetFilters, LevelBadge, replaceFilters, useEventTypeOptions, useFilterPanel } from '@/components/logs/logView';
import {
  FilterPanel,
  FilterToggleButton,
  LoadingSpinner,
  RefreshButton,
  SearchInput,
  SelectInput,
} from '@/components/PageDataView';
import { TableContainer, TableHeaderCell } from '@/components/PageDataTable';
import { Button } from '@/components/ui/Button';
import { useLogsPaginated } from '@/hooks/useLogsPaginated';
import { formatNumber } from '@/i18n/numbers';
import { formatDatePTBR } from '@/lib/date';
import type { LogEntryPaginated } from '@/types/logs';
import type { TargetType } from '@/types/target';

const FILTER_KEYS = ['search', 'level', 'event_type'] as const;

interface Panel {
  search: string;
  level: string;
  eventType: string;
}
const EMPTY_PANEL: Panel = { search: '', level: '', eventType: '' };

export interface AlbumLogsProps {
  targetId: string;
  targetName: string;
  targetType: TargetType;
}

function CutLine({ text, className }: { text: string; className?: string }) {
  return (
    <div className={className ? `truncate ${className}` : 'truncate'} title={text}>
      {text}
    </div>
  );
}

/** The activity log of one album or event, newest first. */
export function AlbumLogs({ targetId, targetName, targetType }: AlbumLogsProps) {
  const { t } = useTranslation();
  const query = useLogsPaginated<LogEntryPaginated>({ target_id: targetId });
  const typeOptions = useEventTypeOptions();
  const { data, params, isLoading } = query;
  const filterCount = countSetFilters(params, FILTER_KEYS);
  const filters = useFilterPanel<Panel>(
    EMPTY_PANEL,
    (panel) =>
      query.setFilters({ target_id: targetId, ...replaceFilters({ search: panel.search, level: panel.level, event_type: panel.eventType }) }),
    () => query.setFilters({ target_id: targetId, search: undefined, level: undefined, event_type: undefined }),
  );
  const { panel, setPanel } = filters;

  const total = formatNumber(data.total);
  const page = data.page || 1;

  return (
    <div className="space-y-4">
      <div className="flex items-center justify-between gap-3">
        <h2 className="text-lg font-semibold">{t('Logs')}</h2>
        <div className="flex items-center gap-2">
          <RefreshButton onClick={() => void query.refresh()} isLoading={isLoading} />
          <FilterToggleButton onClick={filters.toggle} activeFiltersCount={filterCount} />
        </div>
      </div>

      {filters.open && (
        <FilterPanel onApply={filters.apply} onClear={filters.clear}>
          <SearchInput label="Buscar" placeholder="Buscar em mensagem..." value={panel.search} onChange={(search) => setPanel((p) => ({ ...p, search }))} />
          <SelectInput label="Nível" value={panel.level} options={ACTIVITY_LEVEL_OPTIONS} onChange={(level) => setPanel((p) => ({ ...p, level }))} />
          <SelectInput label="Tipo de Evento" value={panel.eventType} options={typeOptions} onChange={(eventType) => setPanel((p) => ({ ...p, eventType }))} />
        </FilterPanel>
      )}

      <section className="rounded-lg border bg-card">
        <header className="border-b px-4 py-3">
          <h3 className="font-medium">
            {t('Logs do {{type}} ({{total}})', { type: t(targetType === 'evento' ? 'Evento' : 'Álbum'), total })}
          </h3>
          {targetName && <p className="text-xs uppercase tracking-wide text-muted-foreground">{targetName}</p>}
        </header>
        {isLoading ? (
          <LoadingSpinner />
        ) : data.items.length === 0 ? (
          <div className="flex flex-col items-center gap-3 py-12 text-muted-foreground">
            <ScrollText className="h-10 w-10" aria-hidden />
            <p>{t('Nenhum log encontrado')}</p>
            {filterCount > 0 && (
              <Button variant="outline" size="sm" onClick={filters.clear}>
                {t('Limpar Filtros')}
              </Button>
            )}
          </div>
        ) : (
          <TableContainer>
            <thead>
              <tr>
                <TableHeaderCell>Data/Hora</TableHeaderCell>
                <TableHeaderCell>Nível</TableHeaderCell>
                <TableHeaderCell>Tipo</TableHeaderCell>
                <TableHeaderCell>Mensagem</TableHeaderCell>
              </tr>
            </thead>
            <tbody>
              {data.items.map((log) => (
                <tr key={log.id} className="border-t align-top">
                  <td className="whitespace-nowrap px-4 py-2 text-muted-foreground">{formatDatePTBR(log.created_at, true)}</td>
                  <td className="px-4 py-2">
                    <LevelBadge level={log.level} />
                  </td>
                  <td className="whitespace-nowrap px-4 py-2 font-mono text-xs">{log.event_type}</td>
                  <td className="max-w-md px-4 py-2">
                    <CutLine text={log.message} />
                    {log.details && <CutLine text={log.details} className="text-xs text-muted-foreground" />}
                    {log.file_path && <CutLine text={log.file_path} className="font-mono text-xs text-muted-foreground" />}
                  </td>
                </tr>
              ))}
            </tbody>
          </TableContainer>
        )}
        {data.total_pages > 1 && (
          <footer className="flex items-center justify-between border-t px-4 py-3 text-sm">
            <span>{t('Página {{current}} de {{total}}', { current: page, total: data.total_pages })}</span>
            <div className="flex gap-2">
              <Button variant="outline" size="sm" disabled={page <= 1} onClick={() => query.goToPage(page - 1)}>
                {t('Anterior')}
              </Button>
              <Button variant="outline" size="sm" disabled={page >= data.total_pages} onClick={() => query.goToPage(page + 1)}>
                {t('Próxima')}
              </Button>
            </div>
          </footer>
        )}
      </section>
    </div>
  );
}
