import { useTranslation } from 'react-i18next';
import {
  ACTIVITY_LEVEL_OPTIONS,
  joinedTooltip,
  LevelBadge,
  localDayBounds,
  replaceFilters,
  useEventTypeOptions,
  useFilterPanel,
} from '@/components/logs/logView';
import { SelectInput } from '@/components/PageDataView';
import { TableContainer, TableHeaderCell } from '@/components/PageDataTable';
import { useLogsPaginated } from '@/hooks/useLogsPaginated';
import { tKey } from '@/i18n/keys';
import { formatDatePTBR } from '@/lib/date';
import type { LogEntryPaginated } from '@/types/logs';
import { LogPageFrame, PanelLevel, PanelPeriod, PanelSearch } from './LogPageFrame';

const FILTER_KEYS = ['search', 'level', 'event_type', 'date_from', 'date_to'] as const;

interface Panel {
  search: string;
  level: string;
  eventType: string;
  dateFrom: string;
  dateTo: string;
}
const EMPTY_PANEL: Panel = { search: '', level: '', eventType: '', dateFrom: '', dateTo: '' };

/** The activity log of every album and event. */
export default function Logs() {
  const query = useLogsPaginated<LogEntryPaginated>();
  const typeOptions = useEventTypeOptions();
  const filters = useFilterPanel<Panel>(
    EMPTY_PANEL,
    (panel) => {
      const days = localDayBounds(panel.dateFrom, panel.dateTo);
      query.setFilters(
        replaceFilters({ search: panel.search, level: panel.level, event_type: panel.eventType, date_from: days.from, date_to: days.to }),
      );
    },
    query.clearFilters,
  );
  const { panel, setPanel } = filters;
  const { t } = useTranslation();

  return (
    <LogPageFrame<LogEntryPaginated>
      title="Logs de Upload"
      subtitle="Historico completo de eventos e erros (todos os albuns/eventos)"
      emptyText={tKey('Nenhum log encontrado')}
      errorType={tKey('logs')}
      query={query}
      filterKeys={FILTER_KEYS}
      filters={filters}
      cleanup={{
        command: 'cleanup_old_logs',
        title: tKey('Limpar Logs Antigos'),
        message: tKey('Deseja remover logs com mais de 30 dias? Esta ação não pode ser desfeita.'),
        success: tKey('{{count}} logs antigos removidos'),
        fallback: tKey('Erro ao limpar logs'),
      }}
      panel={
        <>
          <PanelSearch placeholder="Buscar em mensagem..." filters={filters} />
          <PanelLevel label="Nível" options={ACTIVITY_LEVEL_OPTIONS} filters={filters} />
          <SelectInput
            label="Tipo de Evento"
            value={panel.eventType}
            options={typeOptions}
            onChange={(eventType) => setPanel((p) => ({ ...p, eventType }))}
          />
          <PanelPeriod label="Período" filters={filters} />
        </>
      }
    >
      {(items) => (
        <TableContainer>
          <thead>
            <tr>
              <TableHeaderCell>Data/Hora</TableHeaderCell>
              <TableHeaderCell>Target</TableHeaderCell>
              <TableHeaderCell>Nivel</TableHeaderCell>
              <TableHeaderCell>Tipo</TableHeaderCell>
              <TableHeaderCell>Mensagem</TableHeaderCell>
            </tr>
          </thead>
          <tbody>
            {items.map((log) => (
              <tr key={log.id} className="border-t align-top">
                <td className="whitespace-nowrap px-4 py-2 text-muted-foreground">{formatDatePTBR(log.created_at, true)}</td>
                <td className="px-4 py-2">
                  <div className="font-medium">{log.target_name || log.target_id || '-'}</div>
                  <div className="text-xs text-muted-foreground">{log.event_type}</div>
                </td>
                <td className="px-4 py-2">
                  <LevelBadge level={log.level} />
                </td>
                <td className="whitespace-nowrap px-4 py-2 font-mono text-xs">{log.event_type}</td>
                <td className="max-w-md px-4 py-2">
                  <div className="truncate" title={joinedTooltip(log.message, t('Detalhes:'), log.details)}>
                    {log.message}
                  </div>
                  {log.details && (
                    <div className="truncate text-xs text-muted-foreground" title={log.details}>
                      {log.details}
                    </div>
                  )}
                </td>
              </tr>
            ))}
          </tbody>
        </TableContainer>
      )}
    </LogPageFrame>
  );
}
