import { toast } from 'sonner';
import { getErrorMessage } from '@/lib/errorMessage';
import { isUnanswered } from '@/lib/shell';
import { uuidV4 } from '@/lib/uuid';
import { type MonitorStatus, phaseFromMonitorStatus } from '@/types/monitor';
import * as monitoringService from '@/services/monitoringService';
import type { GetMonitorState, MonitorHelpers, SetMonitorState } from './monitorHelpers';
import { type MonitorStoreState, storedStatusOf, t, titleOf } from './monitorShared';

// The start of a target's watch. A stop, a pause or a folder change may overtake it at any await:
// the start owns the target only while its operation id is the target's own.

export function startCommand(set: SetMonitorState, get: GetMonitorState, helpers: MonitorHelpers): MonitorStoreState['startMonitoring'] {
  const { update, clearStarting, retryActiveStatus, stopWatcher } = helpers;
  return async (key, options = {}) => {
    const silent = options.silent ?? false;
    const verifyInServer = options.verifyInServer ?? true;
    if (!key) {
      if (!silent) toast.error(t('Selecione um álbum ou evento primeiro'));
      return false;
    }
    if (get().isStarting[key]) return false;
    const state = get().activeTargets.get(key);
    if (!state || !state.config) {
      if (!silent) toast.error(t('Configure a pasta antes de iniciar'));
      return false;
    }
    const operationId = uuidV4();
    const { target, config } = state;
    const folder = config.folder;
    const startLine = t('Iniciando monitoramento: {{folder}}', { folder });
    set((s) => ({ isStarting: { ...s.isStarting, [key]: true } }));
    update(key, () => ({ phase: 'starting', phaseMessage: startLine, syncProgress: null, operationId }));
    get().addEvent('info', startLine, undefined, undefined, key);

    const owns = () => {
      const current = get().activeTargets.get(key);
      return current !== undefined && current.operationId === operationId && current.config?.folder === folder;
    };
    const giveUp = async (watcherId: string, statusWritten: boolean) => {
      const current = get().activeTargets.get(key);
      if (current?.operationId === operationId) {
        await stopWatcher(watcherId);
        update(key, (s) => ({ phase: phaseFromMonitorStatus(s.status), phaseMessage: null, operationId: null }));
      } else if (statusWritten && current && current.operationId === null && current.status !== 'active') {
        // This start stored "active" after a stop or pause had stored its own status.
        try {
          await monitoringService.updateMonitorStatus(key, current.status);
        } catch (e) {
          console.error('[MonitorStore] erro ao restaurar status:', e);
        }
      }
      return false;
    };

    try {
      let watcherId: string;
      try {
        watcherId = await monitoringService.startMonitor({
          targetId: target.id,
          targetType: target.type,
          targetName: titleOf(target),
          folderPath: folder,
          includeSubdirs: config.includeSubdirs ?? false,
          verifyInServer,
        });
        if (!owns()) return await giveUp(watcherId, false);
        try {
          await monitoringService.updateMonitorStatus(key, 'active');
        } catch (e) {
          if (options.restored) {
            // The watch runs: a full or busy disk only delays the row, which the retries mend.
            console.error('[MonitorStore] erro ao gravar status ativo; tentando de novo:', e);
            retryActiveStatus(key, watcherId);
          } else {
            await stopWatcher(watcherId);
            throw t('Erro ao persistir status no banco: {{detail}}', { detail: getErrorMessage(e, t('Erro desconhecido')) });
          }
        }
        if (!owns()) return await giveUp(watcherId, true);
      } catch (e) {
        const message = getErrorMessage(e, t('Erro ao iniciar monitoramento'));
        const current = get().activeTargets.get(key);
        if (!current || current.operationId !== operationId) return false;
        get().addEvent('error', t('Erro ao iniciar monitoramento'), message, undefined, key);
        if (!silent) toast.error(t('Erro ao iniciar monitoramento: {{error}}', { error: message }));
        // A restore whose start got no answer (a reload, a restart) stores nothing: the stored
        // status stays, so the next start restores it.
        if (options.restored && isUnanswered(e)) {
          update(key, (s) =>
            s.operationId === operationId ? { scanKey: null, phase: 'error', phaseMessage: message, syncProgress: null, operationId: null } : null,
          );
          return false;
        }
        // The target cleanup may have ended this start: what it stored (paused with its reason,
        // or the monitoring gone with its target) stays.
        const stored = await storedStatusOf(target);
        const status: MonitorStatus = stored === 'paused' ? 'paused' : 'stopped';
        if (stored !== 'paused' && stored !== 'gone') {
          try {
            await monitoringService.updateMonitorStatus(key, 'stopped', message);
          } catch (writeError) {
            console.error('[MonitorStore] erro ao gravar status parado:', writeError);
          }
        }
        update(key, (s) =>
          s.operationId === operationId
            ? { status, scanKey: null, phase: 'error', phaseMessage: message, syncProgress: null, operationId: null }
            : null,
        );
        return false;
      }
      update(key, () => ({
        status: 'active',
        scanKey: watcherId,
        phase: 'complete',
        phaseMessage: t('Monitoramento ativo'),
        syncProgress: null,
        operationId: null,
      }));
      if (!silent) toast.success(t('Monitoramento iniciado: {{target}}', { target: titleOf(target) }));
      return true;
    } finally {
      const owner = get().activeTargets.get(key)?.operationId ?? null;
      if (owner === null || owner === operationId) clearStarting(key);
    }
  };
}
