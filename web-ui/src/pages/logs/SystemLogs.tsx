import { Eye } from 'lucide-react';
import { useId, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Navigate } from 'react-router-dom';
import { joinedTooltip, LevelBadge, localDayBounds, replaceFilters, useFilterPanel } from '@/components/logs/logView';
import { TableContainer, TableHeaderCell } from '@/components/PageDataTable';
import { Button } from '@/components/ui/Button';
import { Input } from '@/components/ui/Input';
import { Label } from '@/components/ui/Label';
import { useSystemLogsPaginated } from '@/hooks/useLogsPaginated';
import { tKey } from '@/i18n/keys';
import { formatDatePTBR } from '@/lib/date';
import { cn } from '@/lib/utils';
import { useDevModeStore } from '@/store/devModeStore';
import { getSystemLogLevelLabel, isErrorLevel, isWarningLevel, type SystemLogRecord } from '@/types/systemLogs';
import { LogPageFrame, PanelLevel, PanelPeriod, PanelSearch } from './LogPageFrame';
import { SystemLogDetailDialog } from './SystemLogDetailDialog';

const FILTER_KEYS = ['search', 'level', 'context_service', 'correlation_id', 'start_date', 'end_date'] as const;

const LEVEL_OPTIONS = [
  { value: '', label: tKey('Todos') },
  { value: '0', label: 'DEBUG' },
  { value: '1', label: 'INFO' },
  { value: '2', label: 'WARNING' },
  { value: '3', label: 'ERROR' },
];

interface Panel {
  search: string;
  level: string;
  service: string;
  correlationId: string;
  dateFrom: string;
  dateTo: string;
}
const EMPTY_PANEL: Panel = { search: '', level: '', service: '', correlationId: '', dateFrom: '', dateTo: '' };

export function systemRowClass(level: number): string {
  if (isErrorLevel(level)) return 'bg-red-50 border-l-4 border-l-red-500';
  if (isWarningLevel(level)) return 'bg-yellow-50 border-l-4 border-l-yellow-400';
  return 'border-l-4 border-l-transparent';
}

/** The internal system log, for diagnosis; a developer tool. */
export default function SystemLogs() {
  const isActive = useDevModeStore((s) => s.isActive);
  if (!isActive) return <Navigate to="/settings" replace />;
  return <SystemLogsPage />;
}

function SystemLogsPage() {
  const { t } = useTranslation();
  const query = useSystemLogsPaginated();
  const [selected, setSelected] = useState<SystemLogRecord | null>(null);
  const filters = useFilterPanel<Panel>(
    EMPTY_PANEL,
    (panel) => {
      const days = localDayBounds(panel.dateFrom, panel.dateTo);
      query.setFilters(
        replaceFilters({
          search: panel.search,
          level: panel.level === '' ? undefined : Number(panel.level),
          context_service: panel.service,
          correlation_id: panel.correlationId,
          start_date: days.from,
          end_date: days.to,
        }),
      );
    },
    query.clearFilters,
  );
  const { panel, setPanel } = filters;

  return (
    <>
      <LogPageFrame<SystemLogRecord>
        title="Logs do Sistema"
        subtitle="Logs internos para debugging (modo desenvolvedor)"
        emptyText={tKey('Nenhum system log encontrado')}
        errorType={tKey('system logs')}
        query={query}
        filterKeys={FILTER_KEYS}
        filters={filters}
        cleanup={{
          command: 'cleanup_old_system_logs',
          title: tKey('Limpar System Logs Antigos'),
          message: tKey('Deseja remover system logs com mais de 30 dias? Esta acao nao pode ser desfeita.'),
          success: tKey('{{count}} system logs antigos removidos'),
          fallback: tKey('Erro ao limpar system logs'),
        }}
        panel={
          <>
            <PanelSearch placeholder="Buscar em message, error_message..." filters={filters} />
            <PanelLevel label="Nivel" options={LEVEL_OPTIONS} filters={filters} />
            <TextField label="Serviço" placeholder="Ex: upload-service" value={panel.service} onChange={(service) => setPanel((p) => ({ ...p, service }))} />
            <TextField
              label="Correlation ID"
              placeholder="Ex: abc-123-def"
              mono
              value={panel.correlationId}
              onChange={(correlationId) => setPanel((p) => ({ ...p, correlationId }))}
            />
            <PanelPeriod label="Periodo" filters={filters} />
          </>
        }
      >
        {(items) => (
          <TableContainer>
            <thead>
              <tr>
                <TableHeaderCell>Data/Hora</TableHeaderCell>
                <TableHeaderCell>Nível</TableHeaderCell>
                <TableHeaderCell>Serviço</TableHeaderCell>
                <TableHeaderCell>Função</TableHeaderCell>
                <TableHeaderCell>Mensagem</TableHeaderCell>
                <TableHeaderCell>Acoes</TableHeaderCell>
              </tr>
            </thead>
            <tbody>
              {items.map((log) => (
                <tr key={log.id} className={cn('border-t align-top', systemRowClass(log.level))}>
                  <td className="whitespace-nowrap px-4 py-2 text-muted-foreground">{formatDatePTBR(log.timestamp, true)}</td>
                  <td className="px-4 py-2">
                    <LevelBadge level={getSystemLogLevelLabel(log.level)} />
                  </td>
                  <td className="whitespace-nowrap px-4 py-2 font-mono text-xs">{log.context_service || '-'}</td>
                  <td className="max-w-[10rem] truncate px-4 py-2 font-mono text-xs" title={log.context_function ?? undefined}>
                    {log.context_function || '-'}
                  </td>
                  <td className="max-w-md px-4 py-2">
                    <div className="truncate" title={joinedTooltip(log.message, t('Error:'), log.error_message)}>
                      {log.message}
                    </div>
                    {log.error_name && (
                      <div className="truncate text-xs text-red-600">
                        {log.error_name}: {log.error_message}
                      </div>
                    )}
                  </td>
                  <td className="px-4 py-2">
                    <Button variant="ghost" size="sm" onClick={() => setSelected(log)}>
                      <Eye aria-hidden />
                      {t('Ver')}
                    </Button>
                  </td>
                </tr>
              ))}
            </tbody>
          </TableContainer>
        )}
      </LogPageFrame>
      <SystemLogDetailDialog log={selected} onClose={() => setSelected(null)} />
    </>
  );
}

// i18n-dynamic: label and placeholder are keys
function TextField({
  label,
  placeholder,
  value,
  onChange,
  mono = false,
}: {
  label: string;
  placeholder: string;
  value: string;
  onChange: (value: string) => void;
  mono?: boolean;
}) {
  const { t } = useTranslation();
  const id = useId();
  return (
    <div>
      <Label htmlFor={id} className="mb-1 block text-xs font-medium uppercase tracking-wide text-muted-foreground">
        {t(label)}
      </Label>
      <Input id={id} value={value} placeholder={t(placeholder)} onChange={(e) => onChange(e.target.value)} className={cn('h-9', mono && 'font-mono')} />
    </div>
  );
}
