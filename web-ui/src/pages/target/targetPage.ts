import { BUILTIN_API_URL } from '@/config/app';
import { tKey } from '@/i18n/keys';
import type { TargetAccessFlags } from '@/lib/targetAccess';
import type { TargetType } from '@/types/target';

// What the target page derives from its route, its record and its counters.

export type TabType = 'monitoring' | 'upload' | 'queue' | 'logs';

export const VALID_TARGET_TABS: readonly TabType[] = ['monitoring', 'upload', 'queue', 'logs'];

export const TAB_LABELS: Record<TabType, string> = {
  monitoring: tKey('Monitoramento'),
  upload: tKey('Upload Manual'),
  queue: tKey('Fila'),
  logs: tKey('Logs'),
};

export const GALLERY_PER_PAGE = 100;
/** The gallery reads the service again at most this often while uploads finish. */
export const GALLERY_RELOAD_MS = 5000;
export const STATS_DEBOUNCE_MS = 300;
export const UPLOAD_TAB_COUNTS_POLL_MS = 2000;
/** On the other tabs the counts are only watched for the target's uploads to finish. */
export const OTHER_TAB_COUNTS_POLL_MS = 5000;

/** An album or event record of the web service, with the fields the page reads. */
export interface TargetRecord extends TargetAccessFlags {
  id: string;
  title?: string | null;
  slug?: string | null;
  capa?: string | null;
  url_qrcode?: string | null;
  fotos?: unknown[] | null;
  videos?: unknown[] | null;
  [field: string]: unknown;
}

export interface CachedTargetInfo {
  id: string;
  type: string;
  name: string;
  slug: string | null;
}

export interface TargetStats {
  total_fotos: number;
  total_videos: number;
}

export interface FolderEntity {
  id: number;
  nome: string;
  quantidade_arquivos: number;
}

export const targetKindOf = (pathname: string): TargetType => (pathname.includes('/evento/') ? 'evento' : 'album');

/** The tab named by the query's "tab", when it is one of the page's. */
export function getRequestedTargetTab(search: string): TabType | null {
  const value = new URLSearchParams(search).get('tab');
  return VALID_TARGET_TABS.includes(value as TabType) ? (value as TabType) : null;
}

const API_HOST = new URL(BUILTIN_API_URL).host;

/** The album's QR code address, only over https; the service's own host is upgraded. */
export function normalizeAlbumQrCodeUrl(value: string | null | undefined, apiHost = API_HOST): string | null {
  const text = typeof value === 'string' ? value.trim() : '';
  if (!text) return null;
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  if (url.protocol === 'http:' && url.host === apiHost) url.protocol = 'https:';
  return url.protocol === 'https:' ? url.toString() : null;
}

export const kindLabel = (kind: TargetType) => (kind === 'evento' ? tKey('Evento') : tKey('Álbum'));

/**
 * The page title: the record's, the cached name, a short id form after a failed load, the
 * loading text while it runs. `translate` turns keys into the interface language.
 */
export function targetTitle(
  args: { record: TargetRecord | null; cached: CachedTargetInfo | null; kind: TargetType; id: string; loading: boolean; failed: boolean },
  translate: (key: string) => string,
): string {
  if (args.record?.title) return args.record.title;
  if (args.cached?.name) return args.cached.name;
  const short = `${translate(kindLabel(args.kind))} ${args.id.slice(0, 8)}...`;
  if (args.failed) return short;
  if (args.loading) return translate('Carregando...');
  return short;
}

/** Header counts: the remote total when above 0, else the record's list, else 0. */
export function headerCount(total: number | undefined, list: unknown[] | null | undefined): number {
  if (typeof total === 'number' && total > 0) return total;
  return Array.isArray(list) ? list.length : 0;
}

/** Sent to the local target cache: the record's title, or the kind's new-target name. */
export function registrationOf(record: TargetRecord, kind: TargetType) {
  return {
    targetId: String(record.id),
    targetType: kind,
    targetName: record.title || (kind === 'evento' ? 'Evento Novo' : 'Álbum Novo'),
    slug: record.slug || null,
  };
}

/** The target's queue counters as the page reads them. */
export function queueFlags(counts: { pending: number; uploading: number; done: number }) {
  return { canUpload: counts.pending > 0, isUploading: counts.uploading > 0, hasCompleted: counts.done > 0 };
}

// A cached row for the monitoring root itself: its local path has no part but blanks and ".".
const isRootRow = (row: Record<string, unknown> | null | undefined) =>
  typeof row?.local_path === 'string' && row.local_path.split(/[\\/]/).every((part) => ['', '.'].includes(part.trim()));

/** The page's own folders from the cache's rows; rows without a numeric id, and the root's, are left out. */
export function toFolders(rows: unknown): FolderEntity[] {
  if (!Array.isArray(rows)) return [];
  const out: FolderEntity[] = [];
  for (const row of rows as Record<string, unknown>[]) {
    const id = Number(row?.id);
    if (!Number.isInteger(id) || isRootRow(row)) continue;
    out.push({ id, nome: String(row.nome ?? ''), quantidade_arquivos: Number(row.quantidade_arquivos ?? 0) || 0 });
  }
  return out;
}

/** The remote id of the root folder when the cache's rows hold one, else null (the root's listing has no id). */
export function rootFolderIdOf(rows: unknown): number | null {
  if (!Array.isArray(rows)) return null;
  const root = (rows as Record<string, unknown>[]).find((row) => isRootRow(row) && Number.isInteger(Number(row.id)));
  return root ? Number(root.id) : null;
}
