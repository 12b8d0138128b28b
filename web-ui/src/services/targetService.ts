import type { AxiosRequestConfig } from 'axios';
import axios from 'axios';
import { getErrorMessage } from '@/lib/errorMessage';
import { logger } from '@/lib/logging';
import { invoke } from '@/lib/shell';
import type {
  AlbumStatisticsEntity,
  ApiPaginatedResponse,
  MediaReply,
  Money,
  Paging,
  PhotoEntity,
  TargetConfig,
  TargetEntity,
  TargetFilters,
  VideoEntity,
} from '@/types/target';
import { apiClient } from './api';
import { getCachedPhotoFolders } from './folderCacheService';

// What albums and events share: reads from the web service, mirrored into the back end's cache.

export const GET_BY_ID_TIMEOUT_MS = 30_000;

const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);
const nonEmpty = (value: unknown) =>
  value !== undefined && value !== null && value !== '' && !(isObject(value) && Object.keys(value).length === 0) &&
  !(Array.isArray(value) && value.length === 0);
const text = (e: unknown) => getErrorMessage(e, 'erro desconhecido');
const cents = (money: { default?: unknown } | null | undefined) =>
  typeof money?.default === 'number' ? Math.round(money.default * 100) : 0;
const numberOr0 = (value: unknown) => (typeof value === 'number' ? value : 0);

export interface TargetRegistration {
  targetId: string;
  targetType: string;
  targetName: string;
  slug: string | null;
}

/** Registers a target in the back end's local cache (manual adds need it there). */
export const ensureTargetExists = (registration: TargetRegistration) => invoke('ensure_target_exists', { ...registration });

/** What the local cache holds of a target, or null. */
export const getTargetFromCache = <T>(targetId: string) => invoke<T | null>('get_target_from_cache', { targetId });

/** Every listed target registered with the back end; waits for all, failures ignored. */
export async function saveTargetsToCache(items: TargetEntity[], config: TargetConfig): Promise<void> {
  await Promise.allSettled(
    items.map((item) =>
      invoke('ensure_target_exists', {
        targetId: item.id,
        targetType: config.type,
        targetName: item.title || 'Sem título',
        slug: item.slug || null,
      }).catch((e) => logger.info(`[Targets] cache de ${config.type} ${item.id} não atualizado`, { error: text(e) })),
    ),
  );
}

/** The list as the reply holds it: its `data`, or the reply itself; anything else is empty. */
export function listOf(body: unknown, what: string): TargetEntity[] {
  const list = isObject(body) ? body.data : body;
  if (Array.isArray(list)) return list as TargetEntity[];
  logger.info(`[Targets] resposta sem lista de ${what}`);
  return [];
}

export function buildListQuery(paging: Paging & TargetFilters): Record<string, string | number> {
  const query: Record<string, unknown> = { page: 1, perPage: 24, order: 'data_desc', ...paging };
  const out: Record<string, string | number> = {};
  for (const [key, value] of Object.entries(query)) {
    if (value === undefined || value === null || value === '') continue;
    out[key] = value as string | number;
  }
  return out;
}

export async function getPaginatedTargets(
  config: TargetConfig,
  segment: '' | '/compartilhados' | '/meus-eventos' | '/eventos-participantes',
  paging: Paging & TargetFilters,
  signal?: AbortSignal,
): Promise<ApiPaginatedResponse<TargetEntity>> {
  try {
    const response = await apiClient.get(`${config.baseUrl}${segment}`, { params: buildListQuery(paging), signal });
    const body = response.data as Partial<ApiPaginatedResponse<TargetEntity>> | undefined;
    if (!isObject(body) || !Array.isArray(body.data)) {
      // Without the items nothing can be shown, counted or mirrored.
      throw new Error('Resposta da API sem lista de itens');
    }
    await saveTargetsToCache(body.data, config);
    return { data: body.data, meta: isObject(body.meta) ? body.meta : {}, success: body.success, message: body.message };
  } catch (e) {
    if (!axios.isCancel(e)) logger.error(`[Targets] Falha ao listar ${config.baseUrl}${segment}`, { error: text(e) });
    throw e;
  }
}

export async function getTargetById(config: TargetConfig, id: string): Promise<TargetEntity> {
  const path = `${config.baseUrl}/${id}`;
  const album = config.type === 'album';
  try {
    const response = await apiClient.get(path, { timeout: GET_BY_ID_TIMEOUT_MS } satisfies AxiosRequestConfig);
    const body = response.data as unknown;
    // Albums may come in an envelope; an event is always the record itself.
    const target = album && isObject(body) && nonEmpty(body.data) ? body.data : body;
    if (!isObject(target) || target.id === undefined || target.id === null || target.id === '') {
      throw new Error(`${album ? 'Álbum retornado pela API não possui campo' : 'Evento retornado pela API não possui campo'} "id" válido`);
    }
    const entity = target as TargetEntity;
    invoke('ensure_target_exists', {
      targetId: String(entity.id),
      targetType: config.type,
      targetName: entity.title || (album ? 'Álbum Novo' : 'Evento Novo'),
      slug: entity.slug || null,
    }).catch((e) => logger.debug(`[Targets] cache de ${id} não atualizado`, { error: text(e) }));
    return entity;
  } catch (e) {
    logger.error(`[Targets] Falha ao carregar ${config.type} ${id}`, { id, path, error: text(e) });
    throw e;
  }
}

const ZERO_MONEY: Money = { default: 0, formatted: 'R$ 0,00', currency: 'BRL' };

export const ZERO_STATISTICS: AlbumStatisticsEntity = {
  venda_total_album: ZERO_MONEY,
  venda_total_album_geral: ZERO_MONEY,
  ticket_medio: ZERO_MONEY,
  has_comissao: false,
  numero_fotos_vendidas: 0,
  numero_videos_vendidos: 0,
  total_visitas: 0,
  total_videos: 0,
  total_fotos: 0,
  total_vendas: 0,
  total_pastas_fotos: 0,
  total_pastas_videos: 0,
};

export async function getTargetStatistics(config: TargetConfig, id: string): Promise<AlbumStatisticsEntity> {
  let record: Record<string, unknown>;
  try {
    const response = await apiClient.get(`${config.baseUrl}/${id}/estatisticas`);
    const body = response.data as unknown;
    const found = isObject(body) && nonEmpty(body.data) ? body.data : body;
    record = isObject(found) ? found : {};
  } catch (e) {
    logger.warn(`[Targets] estatísticas de ${id} indisponíveis`, { error: text(e) });
    return { ...ZERO_STATISTICS };
  }
  const stats = {
    total_fotos: numberOr0(record.total_fotos),
    total_videos: numberOr0(record.total_videos),
    total_vendas: numberOr0(record.total_vendas),
    numero_fotos_vendidas: numberOr0(record.numero_fotos_vendidas),
    numero_videos_vendidos: numberOr0(record.numero_videos_vendidos),
    total_visitas: numberOr0(record.total_visitas),
    total_pastas_fotos: numberOr0(record.total_pastas_fotos),
    total_pastas_videos: numberOr0(record.total_pastas_videos),
    venda_total_cents: cents(record.venda_total_album as Money | undefined),
    venda_total_geral_cents: cents(record.venda_total_album_geral as Money | undefined),
    ticket_medio_cents: cents(record.ticket_medio as Money | undefined),
    has_comissao: record.has_comissao === true,
  };
  invoke('sync_target_stats', { targetId: id, stats }).catch((e) =>
    logger.warn(`[Targets] estatísticas de ${id} não espelhadas`, { error: text(e) }),
  );
  const filled: Record<string, unknown> = { ...ZERO_STATISTICS };
  for (const [key, value] of Object.entries(record)) if (value !== undefined && value !== null) filled[key] = value;
  return filled as unknown as AlbumStatisticsEntity;
}

const nowIso = () => new Date().toISOString();

function mediaPath(config: TargetConfig, id: string, kind: 'fotos' | 'videos', folderId?: number | string | null) {
  const base = `${config.baseUrl}/${id}/${kind}/listar`;
  return folderId !== undefined && folderId !== null ? `${base}/${folderId}` : base;
}

function mediaReply<T>(body: unknown): MediaReply<T> {
  const record = isObject(body) ? body : {};
  return {
    data: Array.isArray(record.data) ? (record.data as T[]) : [],
    meta: isObject(record.meta) ? record.meta : {},
  };
}

export async function getTargetPhotos(
  config: TargetConfig,
  id: string,
  page = 1,
  perPage = 500,
  folderId?: number | string | null,
): Promise<MediaReply<PhotoEntity>> {
  try {
    const response = await apiClient.get(mediaPath(config, id, 'fotos', folderId), { params: { page, perPage } });
    const reply = mediaReply<PhotoEntity>(response.data);
    if (reply.data.length > 0) {
      const photos = reply.data.map((p) => ({
        id: p.id,
        nome: p.nome,
        mini_url: p.mini_url ?? '',
        med_url: p.med_url ?? '',
        arquivo_url: p.arquivo_url ?? null,
        preco_cents: cents(p.preco),
        capa_album: p.capa_album ?? false,
        id_pasta: p.id_pasta || null,
        created_at: p.created_at ?? nowIso(),
        updated_at: p.updated_at ?? nowIso(),
      }));
      invoke('sync_target_photos', { targetId: id, photos }).catch((e) =>
        logger.warn(`[Targets] fotos de ${id} não espelhadas`, { error: text(e) }),
      );
    }
    return reply;
  } catch (e) {
    logger.error(`[Targets] Falha ao listar fotos de ${id}`, { error: text(e) });
    throw e;
  }
}

export async function getTargetVideos(
  config: TargetConfig,
  id: string,
  page = 1,
  perPage = 100,
  folderId?: number | string | null,
): Promise<MediaReply<VideoEntity>> {
  try {
    const response = await apiClient.get(mediaPath(config, id, 'videos', folderId), { params: { page, perPage } });
    const reply = mediaReply<VideoEntity>(response.data);
    // Only named videos can be matched with local files.
    const videos = reply.data
      .filter((v) => typeof v.nome === 'string' && v.nome !== '')
      .map((v) => ({
        id: v.id,
        nome: v.nome,
        arquivo_url: v.arquivo_url ?? '',
        thumbnail_url: v.thumbnail_url ?? null,
        preco_cents: cents(v.preco),
        duracao: v.duracao || null,
        tamanho: v.tamanho ?? 0,
        id_pasta: v.id_pasta || null,
        processing: v.processing ?? false,
        created_at: v.created_at ?? nowIso(),
        updated_at: v.updated_at ?? nowIso(),
      }));
    if (videos.length > 0) {
      invoke('sync_target_videos', { targetId: id, videos }).catch((e) =>
        logger.warn(`[Targets] vídeos de ${id} não espelhados`, { error: text(e) }),
      );
    }
    return reply;
  } catch (e) {
    logger.error(`[Targets] Falha ao listar vídeos de ${id}`, { error: text(e) });
    throw e;
  }
}

export async function deleteTargetMedia(
  config: TargetConfig,
  id: string,
  photoIds: (string | number)[],
  videoIds: (string | number)[],
): Promise<void> {
  const body: Record<string, string[]> = {};
  if (photoIds.length > 0) body.fotos = photoIds.map(String);
  if (videoIds.length > 0) body.videos = videoIds.map(String);
  try {
    await apiClient.post(`${config.baseUrl}/${id}/midias/excluir`, body);
  } catch (e) {
    logger.error(`[Targets] Falha ao excluir mídias de ${id}`, { error: text(e) });
    throw e;
  }
}

/** The per-target operations of one kind. */
export function targetOperations(config: TargetConfig) {
  type Id = string | number;
  return {
    getById: (id: string) => getTargetById(config, id),
    getEstatisticas: (id: string) => getTargetStatistics(config, id),
    getPhotos: (id: string, page?: number, perPage?: number, folderId?: Id | null) =>
      getTargetPhotos(config, id, page, perPage, folderId),
    getVideos: (id: string, page?: number, perPage?: number, folderId?: Id | null) =>
      getTargetVideos(config, id, page, perPage, folderId),
    deletePhoto: (id: string, photoId: Id) => deleteTargetMedia(config, id, [photoId], []),
    deleteVideo: (id: string, videoId: Id) => deleteTargetMedia(config, id, [], [videoId]),
    deleteMediaBatch: (id: string, photoIds: Id[], videoIds: Id[]) => deleteTargetMedia(config, id, photoIds, videoIds),
    getFotoFolders: (id: string) => getCachedPhotoFolders(config, id),
  };
}
