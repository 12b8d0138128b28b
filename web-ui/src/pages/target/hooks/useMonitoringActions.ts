import { useQueryClient } from '@tanstack/react-query';
import type { TFunction } from 'i18next';
import { useState } from 'react';
import { toast } from 'sonner';
import type { MonitoringTableMode } from '@/pages/target/monitor/monitoringModes';
import { getErrorMessage } from '@/lib/errorMessage';
import { selectMonitoringFolder } from '@/services/monitoringService';
import { retryFailedUploads } from '@/services/queueService';
import { useMonitorStore } from '@/store/monitorStore';
import type { MonitorStats } from '@/types/queue';
import type { TargetKey } from '@/types/monitorKey';
import type { TargetType } from '@/types/target';

interface MonitoringActionsArgs {
  t: TFunction;
  target: { id: string };
  targetType: TargetType;
  title: string;
  key: TargetKey;
  starting: boolean;
  status: string;
  folder: string | null;
  includeSubdirs: boolean;
  setIncludeSubdirs(checked: boolean): void;
  monitorTarget(): { type: TargetType; id: string; title: string };
  stats: MonitorStats;
  refreshStats(): Promise<void>;
  setMode(mode: MonitoringTableMode): void;
}

/** What the monitoring tab's buttons do: choose the folder, start and stop, subfolders, retry failures. */
export function useMonitoringActions({
  t, target, targetType, title, key, starting, status, folder, includeSubdirs, setIncludeSubdirs, monitorTarget, stats, refreshStats, setMode,
}: MonitoringActionsArgs) {
  const queryClient = useQueryClient();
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
      void refreshStats();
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

  return { selectFolder, withKey, changeSubdirs, retryAll, retrying };
}
