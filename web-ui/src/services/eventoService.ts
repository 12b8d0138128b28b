import { getErrorMessage } from '@/lib/errorMessage';
import { logger } from '@/lib/logging';
import { invoke } from '@/lib/shell';
import { type AlbumInfo, EVENTO_CONFIG, type EventEntity, type Paging, type TargetFilters } from '@/types/target';
import { apiClient } from './api';
import { getPaginatedTargets, listOf, saveTargetsToCache, targetOperations } from './targetService';

async function eventsOrNone(path: string, params?: Record<string, number>): Promise<EventEntity[]> {
  try {
    const response = await apiClient.get(path, params ? { params } : undefined);
    return listOf(response.data, 'eventos');
  } catch (e) {
    logger.warn(`[Eventos] ${path} indisponível`, { error: getErrorMessage(e, 'erro desconhecido') });
    return [];
  }
}

export const eventoService = {
  ...targetOperations(EVENTO_CONFIG),
  getMeusEventosPaginated: (paging: Paging & TargetFilters = {}, signal?: AbortSignal) =>
    getPaginatedTargets(EVENTO_CONFIG, '/meus-eventos', paging, signal),
  getEventosParticipantesPaginated: (paging: Paging & TargetFilters = {}, signal?: AbortSignal) =>
    getPaginatedTargets(EVENTO_CONFIG, '/eventos-participantes', paging, signal),

  /** Own events first, then those the user takes part in, each once; never fails. */
  async getAll(): Promise<EventEntity[]> {
    const [own, participating] = await Promise.all([
      eventsOrNone('/events/meus-eventos', { page: 1 }),
      eventsOrNone('/events/eventos-participantes'),
    ]);
    const seen = new Set<string>();
    const events = [...own, ...participating].filter((e) => {
      const key = String(e.id);
      if (seen.has(key)) return false;
      seen.add(key);
      return true;
    });
    await saveTargetsToCache(events, EVENTO_CONFIG);
    return events;
  },

  cloneEvento: (eventoId: string) => invoke<AlbumInfo>('clone_evento', { eventoId }),
};
