export type TargetType = 'album' | 'evento';

export interface TargetConfig {
  type: TargetType;
  baseUrl: '/albuns' | '/events';
}

export const ALBUM_CONFIG: TargetConfig = { type: 'album', baseUrl: '/albuns' };
export const EVENTO_CONFIG: TargetConfig = { type: 'evento', baseUrl: '/events' };

/** A target of the lists; fields beyond these pass through as the web service sent them. */
export interface TargetEntity {
  id: string;
  title?: string | null;
  slug?: string | null;
  [field: string]: unknown;
}
export type AlbumEntity = TargetEntity;
export type EventEntity = TargetEntity;

export interface PaginationMeta {
  current_page?: number;
  last_page?: number;
  per_page?: number;
  total?: number;
  [field: string]: unknown;
}

export interface ApiPaginatedResponse<T> {
  data: T[];
  meta: PaginationMeta;
  success?: boolean;
  message?: string;
}

export interface TargetFilters {
  order?: 'data_desc' | 'data_asc' | 'titulo_asc' | 'titulo_desc';
  search?: string;
  tipo?: 'publico' | 'eventos' | 'privado' | '';
  status?: '1' | '0' | '';
}

export interface Paging {
  page?: number;
  perPage?: number;
}

export interface Money {
  default: number;
  formatted: string;
  currency: string;
}

export interface AlbumStatisticsEntity {
  venda_total_album: Money;
  venda_total_album_geral: Money;
  ticket_medio: Money;
  has_comissao: boolean;
  numero_fotos_vendidas: number;
  numero_videos_vendidos: number;
  total_visitas: number;
  total_videos: number;
  total_fotos: number;
  total_vendas: number;
  total_pastas_fotos: number;
  total_pastas_videos: number;
}

export interface PhotoEntity {
  id: number;
  nome: string;
  mini_url?: string;
  med_url?: string;
  arquivo_url?: string | null;
  preco?: { default?: number } | null;
  capa_album?: boolean;
  id_pasta?: number | null;
  created_at?: string;
  updated_at?: string;
}

export interface VideoEntity {
  id: number;
  nome?: string;
  arquivo_url?: string;
  thumbnail_url?: string | null;
  preco?: { default?: number } | null;
  duracao?: number | null;
  tamanho?: number;
  id_pasta?: number | null;
  processing?: boolean;
  created_at?: string;
  updated_at?: string;
}

export interface MediaReply<T> {
  data: T[];
  meta: PaginationMeta;
}

export interface AlbumInfo {
  id: string;
  title: string | null;
  slug: string;
  categoria: string | null;
}
