import { getErrorMessage } from '@/lib/errorMessage';
import { logger } from '@/lib/logging';
import { invoke } from '@/lib/shell';
import { ALBUM_CONFIG, type AlbumEntity, type AlbumInfo, type Paging, type TargetFilters } from '@/types/target';
import { apiClient } from './api';
import { getPaginatedTargets, listOf, saveTargetsToCache, targetOperations } from './targetService';

export const albumService = {
  ...targetOperations(ALBUM_CONFIG),
  getPaginated: (paging: Paging & TargetFilters = {}, signal?: AbortSignal) =>
    getPaginatedTargets(ALBUM_CONFIG, '', paging, signal),
  getCompartilhados: (paging: Paging & TargetFilters = {}, signal?: AbortSignal) =>
    getPaginatedTargets(ALBUM_CONFIG, '/compartilhados', paging, signal),

  async getAll(): Promise<AlbumEntity[]> {
    try {
      const response = await apiClient.get('/albuns');
      const albums = listOf(response.data, 'álbuns');
      await saveTargetsToCache(albums, ALBUM_CONFIG);
      return albums;
    } catch (e) {
      logger.error('[Albums] Falha ao listar todos os álbuns', { error: getErrorMessage(e, 'erro desconhecido') });
      throw e;
    }
  },

  createAlbum: (tipo = 0) => invoke<AlbumInfo>('create_album', { tipo }),
  cloneAlbum: (albumId: string) => invoke<AlbumInfo>('clone_album', { albumId }),
};
