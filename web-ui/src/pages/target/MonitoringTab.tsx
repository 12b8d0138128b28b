import { AlertCircle, FolderOpen, Info, Loader2, Pause, Play, RotateCcw, Square } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router-dom';
import { MonitoringFilesTable } from '@/pages/target/monitor/MonitoringFilesTable';
import { activeCount } from '@/pages/target/monitor/monitoringModes';
import { MonitorStats } from '@/pages/target/monitor/MonitorStats';
import { OpenMonitoredFolderButton } from '@/pages/target/monitor/OpenMonitoredFolderButton';
import { Button } from '@/components/ui/Button';
import { Card, CardContent, CardHeader, CardTitle } from '@/components/ui/Card';
import { Checkbox } from '@/components/ui/Checkbox';
import { VirtualizedList } from '@/components/VirtualizedList';
import { tKey } from '@/i18n/keys';
import { formatDatePTBR } from '@/lib/date';
import { cn } from '@/lib/utils';
import type { MonitorEvent, MonitorStartupPhase } from '@/types/monitor';
import type { TargetType } from '@/types/target';
import { useAutoFolderFill } from './hooks/useAutoFolderFill';
import { useMonitoredTarget } from './hooks/useMonitoredTarget';
import { useMonitoringActions } from './hooks/useMonitoringActions';
import { useMonitoringFigures, useTableMode } from './hooks/useMonitoringFigures';
import type { TabType } from './targetPage';

export const ACTIVE_QUEUE_STATUS_QUERY = 'preparing,pending,uploading,retrying';

const PHASE_TITLES: Partial<Record<MonitorStartupPhase, string>> = {
  syncing: tKey('Sincronizando dados do álbum'),
  scanning: tKey('Escaneando arquivos locais'),
  watching: tKey('Ativando watcher'),
  error: tKey('Erro ao iniciar monitoramento'),
};
const STARTING_TITLE = tKey('Iniciando monitoramento');

const EVENT_STYLES: Record<MonitorEvent['type'], string> = {
  info: 'border-blue-200 bg-blue-50 text-blue-900',
  success: 'border-green-200 bg-green-50 text-green-900',
  warning: 'border-yellow-200 bg-yellow-50 text-yellow-900',
  error: 'border-red-200 bg-red-50 text-red-900',
};

/** The synced share of the folders, in whole percent, at most 100; 0 without folders. */
export function syncPercent(synced: number, total: number): number {
  if (total <= 0) return 0;
  return Math.min(100, Math.round((synced / total) * 100));
}

function EventRow({ event }: { event: MonitorEvent }) {
  return (
    <div className={cn('mx-1 my-1 rounded-md border px-3 py-2 text-sm', EVENT_STYLES[event.type])}>
      <div className="flex items-baseline justify-between gap-3">
        <span className="truncate font-medium">{event.message}</span>
        <span className="shrink-0 text-xs opacity-70">{formatDatePTBR(event.timestamp, true)}</span>
      </div>
      {event.details && <p className="truncate text-xs opacity-80">{event.details}</p>}
    </div>
  );
}

const renderEvent = (event: MonitorEvent) => <EventRow event={event} />;

export interface MonitoringTabProps {
  target: { id: string; title: string | null };
  targetType: TargetType;
  activeTab: TabType;
}

// i18n-dynamic: phase titles are keys of PHASE_TITLES
/** Binds a local folder to the target and shows what its monitoring found and sent. */
export default function MonitoringTab({ target, targetType, activeTab }: MonitoringTabProps) {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const tabActive = activeTab === 'monitoring';
  const monitored = useMonitoredTarget(target, targetType);
  const { title, key, state, starting, monitorTarget, config, folder, status, phase, bootstrapping, showPhase, includeSubdirs, setIncludeSubdirs } = monitored;
  useAutoFolderFill(tabActive, state !== undefined, folder, target.id, key);
  const { statsEnabled, monitor, stats, others, loadedOnce } = useMonitoringFigures(tabActive, folder, target.id, status === 'active' || bootstrapping);
  const [mode, setMode] = useTableMode(tabActive, folder, target.id, stats);
  const { selectFolder, withKey, changeSubdirs, retryAll, retrying } = useMonitoringActions({
    t, target, targetType, title, key, starting, status, folder, includeSubdirs, setIncludeSubdirs, monitorTarget, stats, refreshStats: monitor.refresh, setMode,
  });

  if (statsEnabled && !loadedOnce) {
    return (
      <div className="flex flex-col items-center gap-3 py-16 text-muted-foreground" role="status">
        <Loader2 className="h-8 w-8 animate-spin text-brand-strong" aria-hidden />
        {t('Carregando monitoramento...')}
      </div>
    );
  }

  const active = activeCount(stats);
  const otherActive = others.pending + others.uploading;
  const waitingForOthers = otherActive > 0 && active === 0 && stats.filesDiscovered > 0 && stats.filesUploaded === 0;
  const progress = state?.syncProgress ?? null;
  const subdirsLocked = status === 'active' || starting;

  return (
    <div className="space-y-6">
      <Card>
        <CardHeader>
          <CardTitle className="text-lg">{t('Configuração de Pasta')}</CardTitle>
        </CardHeader>
        <CardContent className="space-y-4">
          {!folder ? (
            <div className="flex flex-col items-center gap-2 py-6 text-center">
              <FolderOpen className="h-10 w-10 text-muted-foreground" aria-hidden />
              <p className="font-medium">{t('Nenhuma pasta configurada')}</p>
              <p className="text-sm text-muted-foreground">{t('Configure uma pasta antes de iniciar o monitoramento')}</p>
              <Button className="mt-2" onClick={() => void selectFolder()}>
                <FolderOpen aria-hidden />
                {t('Selecionar Pasta')}
              </Button>
            </div>
          ) : (
            <>
              <div className="flex flex-wrap items-center gap-2 text-sm">
                <span className="font-medium">{t('Pasta monitorada:')}</span>
                <code className="rounded bg-muted px-2 py-1 font-mono text-xs">{folder}</code>
                <OpenMonitoredFolderButton folderPath={folder} />
              </div>

              {showPhase && (
                <div
                  role="status"
                  className={cn(
                    'space-y-2 rounded-lg border p-3 text-sm',
                    phase === 'error' ? 'border-red-200 bg-red-50 text-red-900' : 'border-blue-200 bg-blue-50 text-blue-900',
                  )}
                >
                  <p className="flex items-center gap-2 font-medium">
                    {phase === 'error' ? <AlertCircle className="h-4 w-4" aria-hidden /> : <Loader2 className="h-4 w-4 animate-spin" aria-hidden />}
                    {t(PHASE_TITLES[phase] ?? STARTING_TITLE)}
                  </p>
                  {state?.phaseMessage && <p>{t(state.phaseMessage, { defaultValue: state.phaseMessage })}</p>}
                  {phase === 'syncing' && progress && (
                    <div className="space-y-1">
                      <div className="flex justify-between text-xs">
                        <span>
                          {progress.foldersSynced}/{progress.foldersTotal} {t('pastas')}
                        </span>
                        <span>{t('{{count}} mídias remotas', { count: progress.midiasSynced })}</span>
                      </div>
                      <div className="h-2 overflow-hidden rounded-full bg-blue-100">
                        <div
                          role="progressbar"
                          aria-valuenow={syncPercent(progress.foldersSynced, progress.foldersTotal)}
                          className="h-full bg-brand transition-all"
                          style={{ width: `${syncPercent(progress.foldersSynced, progress.foldersTotal)}%` }}
                        />
                      </div>
                    </div>
                  )}
                </div>
              )}

              <label className={cn('flex items-center gap-2 text-sm', subdirsLocked && 'text-muted-foreground')}>
                <Checkbox checked={includeSubdirs} disabled={subdirsLocked} onCheckedChange={(v) => changeSubdirs(v === true)} />
                {t('Incluir subpastas recursivamente')}
                {starting ? (
                  <span className="text-xs">{t('(aguarde o início terminar para alterar)')}</span>
                ) : status === 'active' ? (
                  <span className="text-xs">{t('(pause o monitoramento para alterar)')}</span>
                ) : null}
              </label>

              {status === 'paused' && config && state?.phaseMessage && (
                <p role="status" className="text-sm text-yellow-900">
                  <strong>{t('Pausado')}:</strong> {state.phaseMessage}
                </p>
              )}

              {status === 'paused' && !config && (
                <p className="text-sm text-destructive">
                  <strong>{t('Configuração perdida.')}</strong> {t('Reinicie o monitoramento.')}
                </p>
              )}

              {status === 'stopped' && !bootstrapping && stats.filesEnqueued > 0 && (
                <div className="flex flex-wrap items-center justify-between gap-3 rounded-lg border border-yellow-200 bg-yellow-50 p-3 text-sm text-yellow-900">
                  <div>
                    <p className="font-medium">{t('Monitoramento parado')}</p>
                    <p>
                      {t(
                        '{{count}} arquivo(s) pendente(s) permanecerá(ão) na fila. Use a aba "Fila" para gerenciar os arquivos pendentes.',
                        { count: stats.filesEnqueued },
                      )}
                    </p>
                  </div>
                  <Button size="sm" variant="outline" onClick={() => navigate(`/upload/${targetType}/${target.id}?tab=queue`)}>
                    {t('Ver Fila')}
                  </Button>
                </div>
              )}

              <div className="flex flex-wrap gap-2">
                {status === 'stopped' && (
                  <Button disabled={starting} onClick={withKey((s) => s.startMonitoring(key))}>
                    {starting ? <Loader2 className="animate-spin" aria-hidden /> : <Play aria-hidden />}
                    {starting ? t('Iniciando...') : t('Iniciar Monitoramento')}
                  </Button>
                )}
                {status === 'active' && (
                  <Button variant="outline" disabled={starting} onClick={withKey((s) => s.pauseMonitoring(key))}>
                    <Pause aria-hidden />
                    {t('Pausar')}
                  </Button>
                )}
                {status === 'paused' && config && (
                  <Button disabled={starting} onClick={withKey((s) => s.resumeMonitoring(key))}>
                    <Play aria-hidden />
                    {t('Continuar')}
                  </Button>
                )}
                {status === 'paused' && !config && (
                  <Button disabled={starting} onClick={withKey((s) => s.startMonitoring(key))}>
                    {starting ? <Loader2 className="animate-spin" aria-hidden /> : <RotateCcw aria-hidden />}
                    {starting ? t('Reiniciando...') : t('Reiniciar Monitoramento')}
                  </Button>
                )}
                {(status === 'active' || status === 'paused') && (
                  <Button variant="destructive" disabled={starting} onClick={withKey((s) => s.stopMonitoring(key))}>
                    <Square aria-hidden />
                    {t('Parar')}
                  </Button>
                )}
                <Button variant="outline" disabled={starting} onClick={() => void selectFolder()}>
                  <FolderOpen aria-hidden />
                  {t('Alterar Pasta')}
                </Button>
              </div>
            </>
          )}
        </CardContent>
      </Card>

      {folder && (
        <>
          {waitingForOthers && (
            <div className="flex flex-wrap items-start justify-between gap-3 rounded-lg border border-blue-200 bg-blue-50 p-4 text-sm text-blue-900">
              <div className="flex gap-2">
                <Info className="mt-0.5 h-4 w-4 shrink-0" aria-hidden />
                <div className="space-y-1">
                  <p className="font-medium">{t('Outros uploads ainda estão na fila global')}</p>
                  <p>
                    {t(
                      'Os arquivos deste monitoramento foram localizados, mas ainda não entraram em Fila / Enviando porque há {{count}} item(ns) de outros álbuns/eventos na fila global.',
                      { count: otherActive },
                    )}
                  </p>
                  <p>{t('{{pending}} pendente(s) e {{uploading}} em envio agora.', { pending: others.pending, uploading: others.uploading })}</p>
                </div>
              </div>
              <Button size="sm" variant="outline" onClick={() => navigate(`/queues?status=${ACTIVE_QUEUE_STATUS_QUERY}`)}>
                {t('Abrir Fila Global')}
              </Button>
            </div>
          )}
          <MonitorStats stats={stats} mode={mode} onSelectMode={setMode} />
          {stats.filesFailed > 0 && (
            <Button variant="outline" size="sm" disabled={retrying} onClick={() => void retryAll()}>
              <RotateCcw className={cn(retrying && 'animate-spin')} aria-hidden />
              {t('Retentar todas')}
            </Button>
          )}
        </>
      )}

      {(mode === 'active' || mode === 'uploaded') && (
        <p className="text-sm text-muted-foreground">
          {t('Para visualizar com mais detalhes (filtros avançados e mais colunas), use a aba')} <strong>{t('Fila')}</strong>.
        </p>
      )}

      {loadedOnce && tabActive && folder && <MonitoringFilesTable targetId={target.id} mode={mode} visible={tabActive} />}

      {state && state.events.length > 0 && (
        <Card>
          <CardHeader>
            <CardTitle className="text-lg">{t('Logs Recentes')}</CardTitle>
          </CardHeader>
          <CardContent>
            <VirtualizedList items={state.events} renderItem={renderEvent} estimateSize={72} emptyMessage={t('Nenhum log registrado')} />
          </CardContent>
        </Card>
      )}
    </div>
  );
}
