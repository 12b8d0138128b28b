import { tKey } from '@/i18n/keys';

/** An album's publication status for display; callers translate the result. */
export function formatAlbumStatus(status: number, description: string): string {
  const lower = (description ?? '').toLowerCase();
  if (status === 1) return lower === 'online' || lower === 'ativo' ? tKey('Publicado') : description;
  return lower === 'offline' || lower === 'inativo' ? tKey('Offline') : description;
}
