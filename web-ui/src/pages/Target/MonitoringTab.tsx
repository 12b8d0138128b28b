import { useQueryClient } from '@tanstack/react-query';
import { AlertCircle, FolderOpen, Info, Loader2, Pause, Play, RotateCcw, Square } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router-dom';
import { toast } from 'sonner';
import { MonitoringFilesTable } from '@/components/monitor/MonitoringFilesTable';
import { counterOf, type MonitoringTableMode, activeCount } from '@/components/monitor/monitoringModes';
import { MonitorStats } from '@/components/monitor/MonitorStats';
import { OpenMonitoredFolderButton } from '@/components/monitor/OpenMonitoredFolderButton';
import { Button } from '@/components/ui/Button';
import { Card, CardContent, CardHeader, CardTitle } from '@/components/ui/Card';
import { Checkbox } from '@/components/ui/Checkbox';
import { VirtualizedList } from '@/components/VirtualizedList';
import { loadAutoFolder } from '@/hooks/useAutoFolder';
import { EMPTY_MONITOR_STATS, useMonitorStats, useOtherActiveQueueStats } from '@/hooks/useStats';
import { tKey } from '@/i18n/keys';
import { formatDatePTBR } from '@/lib/date';
import { getErrorMessage } from '@/lib/errorMessage';
import { cn } from '@/lib/utils';
import { useAuthStore } from '@/store/authStore';
import { useMonitorStore } from '@/store/monitorStore';
import type { MonitorEvent, MonitorStartupPhase } from '@/types/monitor';
import type { TargetType } from '@/types/target';
import type { TabType } from './targetPage';
import { selectMonitoringFolder } from '@/services/monitoringService';
import { retryFailedUploads } from '@/services/queueService';

export const ACTIVE_QUEUE_STATUS_QUERY = 'preparing,pending,uploading,retrying';
export const STATS_POLL_MS = 1000;
export const OTHER_TARGETS_POLL_MS = 2000;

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
  const queryClient = useQueryClient();
  const tabActive = activeTab === 'monitoring';
  const title = target.title || 'Sem título';
  const key = useMonitorStore.getState().getTargetKey({ type: targetType, id: target.id });
  const state = useMonitorStore((s) => s.activeTargets.get(key));
  const starting = useMonitorStore((s) => Boolean(s.isStarting[key]));
  const userId = useAuthStore((s) => (s.user ? String(s.user.id) : null));

  const monitorTarget = useCallback(() => ({ type: targetType, id: target.id, title }), [targetType, target.id, title]);

  useEffect(() => {
    if (useMonitorStore.getState().getTargetState(key)) return;
    useMonitorStore
      .getState()
      .addTarget(monitorTarget())
      .catch((e) => console.error('[MonitoringTab] erro ao registrar destino:', e));
  }, [key, monitorTarget]);

  const config = state?.config ?? null;
  const folder = config?.folder ?? null;
  const status = state?.status ?? 'stopped';
  const phase: MonitorStartupPhase = state?.phase ?? (status === 'active' ? 'watching' : 'idle');
  const bootstrapping = starting || phase === 'starting' || phase === 'syncing' || phase === 'scanning';
  const showPhase = folder !== null && (starting || phase === 'error' || phase === 'syncing' || phase === 'scanning');

  const [includeSubdirs, setIncludeSubdirs] = useState(true);
  const storedSubdirs = config?.includeSubdirs;
  useEffect(() => {
    if (storedSubdirs !== undefined) setIncludeSubdirs(storedSubdirs);
  }, [storedSubdirs]);

  const [mode, setMode] = useState<MonitoringTableMode>('discovered');
  const modeSetFor = useRef<string | null>(null);
  useEffect(() => {
    if (!tabActive || !folder || modeSetFor.current === target.id) return;
    modeSetFor.current = target.id;
    setMode('discovered');
  }, [tabActive, folder, target.id]);

  // The automatic folder fills an unconfigured target once per id; it starts nothing.
  const autoFolderFor = useRef<string | null>(null);
  const known = state !== undefined;
  useEffect(() => {
    if (!tabActive || !known || autoFolderFor.current === target.id) return;
    autoFolderFor.current = target.id;
    if (folder) return;
    loadAutoFolder({ userId })
      .then(({ settings }) => {
        if (!settings.enabled || !settings.folderPath) return;
        if (useMonitorStore.getState().getTargetState(key)?.config) return;
        return useMonitorStore.getState().setFolder(settings.folderPath, settings.includeSubdirs ?? true, key);
      })
      .catch((e) => console.error('[MonitoringTab] pasta automática não aplicada:', e));
  }, [tabActive, known, folder, target.id, key, userId]);

  const statsEnabled = tabActive && folder !== null && target.id !== '';
  const monitor = useMonitorStats(target.id, status === 'active' || bootstrapping ? STATS_POLL_MS : 0, statsEnabled);
  const stats = monitor.data;
  const { data: others } = useOtherActiveQueueStats(target.id, OTHER_TARGETS_POLL_MS, statsEnabled);
  const [loadedOnce, setLoadedOnce] = useState(false);
  useEffect(() => {
    if (statsEnabled && (stats !== EMPTY_MONITOR_STATS || monitor.error !== null)) setLoadedOnce(true);
  }, [statsEnabled, stats, monitor.error]);

  // The table of the current mode reloads whenever that mode's counter moves.
  const modeCounter = counterOf(mode, stats);
  const seenCounter = useRef<{ mode: MonitoringTableMode; value: number } | null>(null);
  useEffect(() => {
    const previous = seenCounter.current;
    seenCounter.current = { mode, value: modeCounter };
    if (!previous || previous.mode !== mode || previous.value === modeCounter) return;
    void queryClient.invalidateQueries({ queryKey: ['monitoring-files-paginated', target.id, mode] });
  }, [mode, modeCounter, queryClient, target.id]);

  const selectFolder = async () => {
    if (starting) {
      toast.info(t('Aguarde o início do monitoramento terminar antes de alterar a pasta'));
      return;
    }
    if (!key) {
      toast.error(t('Erro: Target não identificado'));
      return;
    }
    try {
      await useMonitorStore.getState().addTarget(monitorTarget());
      const answer = await selectMonitoringFolder({
        targetId: target.id,
        targetType,
        targetName: title,
        includeSubdirs,
      });
      if (!answer?.path) return;
      await useMonitorStore.getState().setFolder(answer.path, includeSubdirs, key, {
        requiresReauthorization: answer.requires_reauthorization === true,
        accessBookmarkStale: false,
      });
      toast.success(t('Pasta configurada: {{path}}', { path: answer.path }));
    } catch (e) {
      console.error('[MonitoringTab] erro ao selecionar pasta:', getErrorMessage(e, ''));
      toast.error(t('Erro ao selecionar pasta'));
    }
  };

  const withKey = (action: (store: ReturnType<typeof useMonitorStore.getState>) => Promise<unknown>) => () => {
    if (!key) {
      toast.error(t('Erro: Target não identificado'));
      return;
    }
    void action(useMonitorStore.getState());
  };

  const changeSubdirs = (checked: boolean) => {
    if (starting) {
      toast.info(t('Aguarde o início do monitoramento terminar antes de alterar subpastas'));
      return;
    }
    setIncludeSubdirs(checked);
    if (status === 'stopped' || !folder) return;
    void useMonitorStore.getState().setFolder(folder, checked, key);
    toast.info(checked ? t('Subpastas habilitadas - escaneando recursivamente') : t('Subpastas desabilitadas - apenas pasta raiz'));
  };

  const [retrying, setRetrying] = useState(false);
  const retryAll = async () => {
    if (!target.id || stats.filesFailed <= 0) return;
    setRetrying(true);
    try {
      const count = await retryFailedUploads({ target_id: target.id, monitoring_only: true });
      if (count > 0) {
        toast.success(t('{{count}} falha(s) reenfileirada(s) no final da fila', { count }));
        setMode('active');
      } else {
        toast.info(t('Nenhuma falha para retentar'));
      }
      void monitor.refresh();
      for (const m of ['failed', 'active', 'enqueued']) {
        void queryClient.invalidateQueries({ queryKey: ['monitoring-files-paginated', target.id, m] });
      }
    } catch (e) {
      console.error('[MonitoringTab] erro ao retentar falhas:', e);
      toast.error(t('Erro ao retentar falhas do monitoramento'));
    } finally {
      setRetrying(false);
    }
  };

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
