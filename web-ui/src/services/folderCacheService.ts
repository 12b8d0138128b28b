import { getErrorMessage } from '@/lib/errorMessage';
import { logger } from '@/lib/logging';
import { invoke } from '@/lib/shell';
import type { TargetConfig } from '@/types/target';
import { apiClient } from './api';

// The photo folders of a target, as the back end caches them from the web service.

const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);
const text = (e: unknown) => getErrorMessage(e, 'erro desconhecido');

export interface CachedFolder {
  [field: string]: unknown;
}

const cachedPhotoFolders = (id: string) => invoke<CachedFolder[]>('get_cached_folders', { targetId: id, mediaType: 'photo' });

// A target that no monitoring has synced yet has no cached folders: its tree is read from the
// service once and cached, and every caller that asks meanwhile waits for that one reading.
const folderDiscoveries = new Map<string, Promise<void>>();

/** Forgets which targets' folders were read from the service (a new session starts over). */
export function resetFolderDiscoveries(): void {
  folderDiscoveries.clear();
}

async function discoverPhotoFolders(config: TargetConfig, id: string): Promise<void> {
  const { data: body } = await apiClient.get(`${config.baseUrl}/${id}/fotos/pastas`);
  const root = isObject(body) && isObject(body.data) ? body.data : body;
  const parents = isObject(root) && Array.isArray(root.parents) ? root.parents.filter(isObject) : [];
  const folders = parents
    .filter((f) => typeof f.id === 'number')
    .map((f) => {
      const nome = String(f.nome ?? f.name ?? '');
      return { id: f.id, nome, id_pai: f.parent_id ?? f.id_pai ?? 0, local_path: typeof f.path === 'string' && f.path !== '' ? f.path : nome };
    });
  if (folders.length > 0) await invoke('cache_folders', { targetId: id, targetType: config.type, mediaType: 'photo', folders });
}

export async function getCachedPhotoFolders(config: TargetConfig, id: string): Promise<CachedFolder[]> {
  const cached = await cachedPhotoFolders(id);
  if (Array.isArray(cached) && cached.length > 0) return cached;
  const key = `${config.type}:${id}`;
  let discovery = folderDiscoveries.get(key);
  if (!discovery) {
    discovery = discoverPhotoFolders(config, id).catch((e: unknown) => {
      // a later visit may try again
      folderDiscoveries.delete(key);
      logger.warn(`[Targets] pastas de ${id} não lidas do serviço`, { error: text(e) });
    });
    folderDiscoveries.set(key, discovery);
  }
  await discovery;
  return cachedPhotoFolders(id);
}
