import { toast } from 'sonner';
import { getErrorMessage } from '@/lib/errorMessage';
import { uuidV4 } from '@/lib/uuid';
import type { MonitorEvent, MonitoringProgressPayload } from '@/types/monitor';
import type { GetMonitorState, MonitorHelpers } from './monitorHelpers';
import { BATCH_DELAY, count, eventBatcher, type MonitorStoreState, normalizeBackendPhase, pendingRestarts, t } from './monitorShared';

// The monitor store's event log and what it does with the back end's monitoring events.

type MonitorEventHandlers = Pick<
  MonitorStoreState,
  'addEvent' | 'handleMonitoringProgress' | 'handlePathNotFound' | 'handlePathReturned' | 'handleSyncError'
>;

export function monitorEventHandlers(get: GetMonitorState, helpers: MonitorHelpers): MonitorEventHandlers {
  const { update, findByRemoteId, folderEventTarget, flushEvents } = helpers;
  return {
  addEvent(type, message, details, filePath, key) {
    const event: MonitorEvent = { id: uuidV4(), timestamp: new Date(), type, message };
    if (details !== undefined) event.details = details;
    if (filePath !== undefined) event.filePath = filePath;
    const list = eventBatcher.queued.get(key);
    if (list) list.push(event);
    else eventBatcher.queued.set(key, [event]);
    if (eventBatcher.timer !== null) clearTimeout(eventBatcher.timer);
    eventBatcher.timer = setTimeout(flushEvents, BATCH_DELAY);
  },

  handleMonitoringProgress(payload) {
    const p = (payload ?? {}) as MonitoringProgressPayload;
    if (typeof p !== 'object' || !p.target_id) return;
    const found = findByRemoteId(String(p.target_id));
    if (!found) return;
    const phase = normalizeBackendPhase(p.phase);
    update(found[0], (s) => {
      // Only a start the store still runs is shown: a stopped one's late events change nothing.
      if (s.operationId === null) return null;
      let syncProgress = s.syncProgress;
      if (phase === 'syncing') {
        const total = count(p.folders_total);
        const synced = count(p.folders_synced);
        const midias = count(p.midias_synced);
        if (total !== undefined || synced !== undefined || midias !== undefined) {
          syncProgress = {
            foldersTotal: total ?? s.syncProgress?.foldersTotal ?? 0,
            foldersSynced: synced ?? s.syncProgress?.foldersSynced ?? 0,
            midiasSynced: midias ?? s.syncProgress?.midiasSynced ?? 0,
          };
        }
      } else {
        syncProgress = null;
      }
      return {
        phase,
        syncProgress,
        status: phase === 'watching' || phase === 'complete' ? 'active' : s.status,
        phaseMessage: typeof p.message === 'string' && p.message !== '' ? p.message : s.phaseMessage,
      };
    });
  },

  handlePathNotFound(payload) {
    const found = folderEventTarget(payload);
    if (!found) return;
    const [key, , path] = found;
    const reason = t('Pasta não encontrada: {{path}}', { path });
    pendingRestarts.delete(key);
    update(key, () => ({ status: 'paused', scanKey: null, phase: 'idle', phaseMessage: reason, syncProgress: null, operationId: null }));
    get().addEvent('error', t('Monitoramento pausado'), reason, undefined, key);
  },

  handlePathReturned(payload) {
    const found = folderEventTarget(payload);
    if (!found) return;
    const [key, state, folder] = found;
    // The back end started it again on its own; a start of the window's own wins.
    if (state.operationId !== null || get().isStarting[key] === true) return;
    update(key, () => ({
      status: 'active',
      scanKey: state.target.id,
      phase: 'complete',
      phaseMessage: t('Monitoramento ativo'),
      syncProgress: null,
    }));
    toast.info(t('A pasta voltou; monitoramento retomado: {{folder}}', { folder }));
    get().addEvent('info', t('A pasta voltou; monitoramento retomado: {{folder}}', { folder }), undefined, undefined, key);
  },

  handleSyncError(payload) {
    const message = getErrorMessage(payload, t('Erro durante sincronização do monitoramento'));
    const targetId = typeof payload === 'object' && payload !== null ? (payload as { target_id?: unknown }).target_id : undefined;
    if (typeof targetId !== 'string' || targetId === '') {
      console.warn('[MonitorStore] sync-error sem target_id ignorado:', payload);
      return;
    }
    const found = findByRemoteId(targetId);
    if (!found || !get().isStarting[found[0]]) return;
    update(found[0], () => ({ phase: 'error', phaseMessage: message, syncProgress: null }));
    get().addEvent('error', t('Erro ao iniciar monitoramento'), message, undefined, found[0]);
  },
  };
}
