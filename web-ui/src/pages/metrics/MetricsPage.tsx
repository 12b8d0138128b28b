import { useQuery } from '@tanstack/react-query';
import { Activity, AlertCircle, ChevronDown, ChevronRight, FolderOpen, RefreshCw, Upload, Users } from 'lucide-react';
import { useState, type KeyboardEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { Badge } from '@/components/ui/Badge';
import { Button } from '@/components/ui/Button';
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from '@/components/ui/Card';
import { formatDatePTBR } from '@/lib/date';
import { cn } from '@/lib/utils';
import { formatBytes } from '@/validation/rules';
import { formatDuration, formatSpeed, formatWorkers, workerFigures } from './metricsFormat';
import * as metricsService from '@/services/metricsService';

export interface UploadSession {
  id: number;
  started_at: string;
  ended_at: string | null;
  duration_ms: number | null;
  total_files_uploaded: number;
  total_files_failed: number;
  total_bytes_uploaded: number;
  avg_speed_bytes_per_sec: number | null;
  min_speed_bytes_per_sec: number | null;
  max_speed_bytes_per_sec: number | null;
  avg_workers: number | null;
  min_workers: number | null;
  max_workers: number | null;
}

export interface UploadSessionSummary extends UploadSession {
  is_active: boolean;
  target_count: number;
}

export interface UploadTargetMetricsSummary {
  target_id: string;
  target_name: string;
  total_files_uploaded: number;
  total_files_failed: number;
  total_bytes_uploaded: number;
  avg_speed_bytes_per_sec: number | null;
  min_speed_bytes_per_sec: number | null;
  max_speed_bytes_per_sec: number | null;
  session_count: number;
}

export const ACTIVE_SESSION_POLL_MS = 5000;
export const HISTORY_POLL_MS = 10_000;

function StatCard({ label, value }: { label: string; value: string | number }) {
  return (
    <div className="rounded-md border bg-background p-3">
      <p className="text-xs text-muted-foreground">{label}</p>
      <p className="text-lg font-semibold">{value}</p>
    </div>
  );
}

function TargetRow({ row }: { row: UploadTargetMetricsSummary }) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const toggle = () => setOpen((o) => !o);
  const onKey = (e: KeyboardEvent) => {
    if (e.key === 'Enter') toggle();
  };
  return (
    <li className="rounded-md border">
      <div role="button" tabIndex={0} aria-expanded={open} onClick={toggle} onKeyDown={onKey}
        className="flex cursor-pointer items-center justify-between gap-4 p-3 hover:bg-muted/50">
        <div className="min-w-0">
          <p className="truncate font-medium">{row.target_name}</p>
          <p className="text-xs text-muted-foreground">{t('{{count}} sessão(ões)', { count: row.session_count })}</p>
        </div>
        <div className="flex items-center gap-4 text-sm">
          <span className="flex items-center gap-1 text-green-700"><Upload className="h-4 w-4" />{row.total_files_uploaded}</span>
          <span className="flex items-center gap-1 text-red-600"><AlertCircle className="h-4 w-4" />{row.total_files_failed}</span>
          <span>{formatBytes(row.total_bytes_uploaded, 2)}</span>
          {open ? <ChevronDown className="h-4 w-4" /> : <ChevronRight className="h-4 w-4" />}
        </div>
      </div>
      {open && (
        <div className="grid grid-cols-2 gap-3 border-t p-3 md:grid-cols-3">
          <StatCard label={t('Arquivos Enviados')} value={row.total_files_uploaded} />
          <StatCard label={t('Falhas')} value={row.total_files_failed} />
          <StatCard label={t('Total Transferido')} value={formatBytes(row.total_bytes_uploaded, 2)} />
          <StatCard label={t('Velocidade Média')} value={formatSpeed(row.avg_speed_bytes_per_sec)} />
          <StatCard label={t('Velocidade Mínima')} value={formatSpeed(row.min_speed_bytes_per_sec)} />
          <StatCard label={t('Velocidade Máxima')} value={formatSpeed(row.max_speed_bytes_per_sec)} />
        </div>
      )}
    </li>
  );
}

/** Upload performance from the sessions the back end records; it only reads them. */
export function MetricsPage() {
  const { t } = useTranslation();
  const active = useQuery({
    queryKey: ['upload-metrics', 'active-session'],
    queryFn: () => metricsService.getActiveUploadSession<UploadSession>(),
    refetchInterval: ACTIVE_SESSION_POLL_MS,
  });
  const sessions = useQuery({
    queryKey: ['upload-metrics', 'sessions', 20],
    queryFn: () => metricsService.getUploadSessions<UploadSessionSummary>(20),
    refetchInterval: HISTORY_POLL_MS,
  });
  const targets = useQuery({
    queryKey: ['upload-metrics', 'targets', 50],
    queryFn: () => metricsService.getUploadTargetMetrics<UploadTargetMetricsSummary>(50),
    refetchInterval: HISTORY_POLL_MS,
  });
  const firstLoad = active.isLoading || sessions.isLoading || targets.isLoading;
  const refresh = () => {
    void active.refetch();
    void sessions.refetch();
    void targets.refetch();
  };
  const session = active.data ?? null;

  return (
    <main className="mx-auto flex max-w-[1400px] flex-col gap-6 px-6 py-6">
      <div className="flex items-start justify-between gap-4">
        <div>
          <h1 className="text-2xl font-semibold">{t('Métricas de Performance')}</h1>
          <p className="text-muted-foreground">{t('Estatísticas de upload por sessão e álbum/evento')}</p>
        </div>
        <Button variant="outline" onClick={refresh} disabled={firstLoad}>
          <RefreshCw className={cn('mr-2 h-4 w-4', firstLoad && 'animate-spin')} />
          {t('Atualizar')}
        </Button>
      </div>

      {session && (
        <section aria-label={t('Upload em Andamento')} className="rounded-lg border border-green-300 bg-green-50 p-4">
          <div className="mb-3 flex items-center gap-2">
            <Activity className="h-5 w-5 text-green-700" />
            <h2 className="font-semibold text-green-800">{t('Upload em Andamento')}</h2>
            <span className="text-sm text-green-700">
              {t('Iniciado em {{date}}', { date: formatDatePTBR(session.started_at, true) })}
            </span>
          </div>
          <div className="grid grid-cols-2 gap-3 md:grid-cols-4">
            <StatCard label={t('Arquivos Enviados')} value={session.total_files_uploaded} />
            <StatCard label={t('Falhas')} value={session.total_files_failed} />
            <StatCard label={t('Transferido')} value={formatBytes(session.total_bytes_uploaded, 2)} />
            <StatCard label={t('Velocidade Média')} value={formatSpeed(session.avg_speed_bytes_per_sec)} />
          </div>
        </section>
      )}

      <Card>
        <CardHeader>
          <CardTitle className="text-lg">{t('Histórico de Sessões')}</CardTitle>
          <CardDescription>{t('Últimas 20 sessões de upload')}</CardDescription>
        </CardHeader>
        <CardContent>
          {sessions.data && sessions.data.length === 0 && (
            <div className="py-8 text-center text-muted-foreground">
              <p>{t('Nenhuma sessão registrada ainda')}</p>
              <p className="text-sm">{t('As sessões são criadas automaticamente ao fazer uploads')}</p>
            </div>
          )}
          {sessions.data && sessions.data.length > 0 && (
            <div className="overflow-x-auto">
              <table className="w-full text-sm">
                <thead className="border-b text-left text-muted-foreground">
                  <tr>
                    <th className="p-2">{t('Período')}</th>
                    <th className="p-2">{t('Duração')}</th>
                    <th className="p-2" title={t('Enviados')}><Upload className="h-4 w-4" aria-label={t('Enviados')} /></th>
                    <th className="p-2" title={t('Falhas')}><AlertCircle className="h-4 w-4" aria-label={t('Falhas')} /></th>
                    <th className="p-2">{t('Transferido')}</th>
                    <th className="p-2">{t('Velocidade')}</th>
                    <th className="p-2" title={t('Workers')}><Users className="h-4 w-4" aria-label={t('Workers')} /></th>
                    <th className="p-2" title={t('Álbuns/Eventos')}><FolderOpen className="h-4 w-4" aria-label={t('Álbuns/Eventos')} /></th>
                  </tr>
                </thead>
                <tbody>
                  {sessions.data.map((s) => (
                    <tr key={s.id} className={cn('border-b last:border-0', s.is_active && 'bg-green-50')}>
                      <td className="p-2">
                        <div className="flex items-center gap-2">
                          <span>{formatDatePTBR(s.started_at, true)}</span>
                          {s.is_active && <Badge className="bg-green-600 text-white">{t('Ativa')}</Badge>}
                        </div>
                        {s.ended_at && (
                          <div className="text-xs text-muted-foreground">
                            {t('até {{date}}', { date: formatDatePTBR(s.ended_at, true) })}
                          </div>
                        )}
                      </td>
                      <td className="p-2">{formatDuration(s.duration_ms)}</td>
                      <td className="p-2 text-green-700">{s.total_files_uploaded}</td>
                      <td className="p-2 text-red-600">{s.total_files_failed}</td>
                      <td className="p-2">{formatBytes(s.total_bytes_uploaded, 2)}</td>
                      <td className="p-2">{formatSpeed(s.avg_speed_bytes_per_sec)}</td>
                      <td className="p-2" title={t('Média: {{avg}}, Min: {{min}}, Max: {{max}}', workerFigures(s.avg_workers, s.min_workers, s.max_workers))}>
                        {formatWorkers(s.avg_workers, s.min_workers, s.max_workers)}
                      </td>
                      <td className="p-2">{s.target_count}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            </div>
          )}
        </CardContent>
      </Card>

      <Card>
        <CardHeader>
          <CardTitle className="text-lg">{t('Métricas por Álbum/Evento')}</CardTitle>
          <CardDescription>{t('Estatísticas agregadas de todas as sessões')}</CardDescription>
        </CardHeader>
        <CardContent>
          {targets.data && targets.data.length === 0 && (
            <p className="py-8 text-center text-muted-foreground">{t('Nenhum dado de upload registrado')}</p>
          )}
          {targets.data && targets.data.length > 0 && (
            <ul className="flex flex-col gap-2">
              {targets.data.map((row) => <TargetRow key={row.target_id} row={row} />)}
            </ul>
          )}
        </CardContent>
      </Card>
    </main>
  );
}
