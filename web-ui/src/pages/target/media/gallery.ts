import { safeParseDate } from '@/lib/date';
import type { PhotoEntity, VideoEntity } from '@/types/target';

// The gallery's one list of remote photos and videos, and its selection rules.

export type GalleryTab = 'all' | 'photos' | 'videos';

export interface GalleryItem {
  /** type, "-", id: photo-17 */
  key: string;
  type: 'photo' | 'video';
  id: number;
  name: string;
  thumbnail: string | null;
  createdMs: number;
  duration?: number | null;
  processing?: boolean;
}

export const PER_PAGE = 100;
/** Above this many shown items the gallery draws only the rows in view. */
export const VIRTUALIZE_ABOVE = 100;
/** The narrowest tile of the drawn rows, and the gap between tiles, in pixels. */
export const TILE_MIN_PX = 150;
export const TILE_GAP_PX = 12;

/** How many tiles a row of the given width holds: as many as fit, at least one. */
export function galleryColumns(width: number): number {
  if (!Number.isFinite(width) || width <= 0) return 1;
  return Math.max(1, Math.floor((width + TILE_GAP_PX) / (TILE_MIN_PX + TILE_GAP_PX)));
}

/** The shown items cut into rows of `columns` tiles. */
export function rowsOf<T>(items: T[], columns: number): T[][] {
  const rows: T[][] = [];
  for (let i = 0; i < items.length; i += columns) rows.push(items.slice(i, i + columns));
  return rows;
}

const millis = (value: string | undefined) => safeParseDate(value ?? null)?.getTime() ?? 0;

/** Photos and videos as one list, newest first. */
export function mergeMedia(photos: PhotoEntity[], videos: VideoEntity[]): GalleryItem[] {
  const items: GalleryItem[] = [
    ...photos.map((p) => ({
      key: `photo-${p.id}`,
      type: 'photo' as const,
      id: p.id,
      name: p.nome ?? '',
      thumbnail: p.mini_url || p.med_url || null,
      createdMs: millis(p.created_at),
    })),
    ...videos.map((v) => ({
      key: `video-${v.id}`,
      type: 'video' as const,
      id: v.id,
      name: v.nome ?? '',
      thumbnail: v.thumbnail_url || null,
      createdMs: millis(v.created_at),
      duration: v.duracao ?? null,
      processing: v.processing === true,
    })),
  ];
  return items.sort((a, b) => b.createdMs - a.createdMs);
}

export function itemsOfTab(items: GalleryItem[], tab: GalleryTab): GalleryItem[] {
  if (tab === 'photos') return items.filter((i) => i.type === 'photo');
  if (tab === 'videos') return items.filter((i) => i.type === 'video');
  return items;
}

/** Selected keys split at the first "-" into photo ids and video ids. */
export function splitKeys(keys: Iterable<string>): { photoIds: number[]; videoIds: number[] } {
  const photoIds: number[] = [];
  const videoIds: number[] = [];
  for (const key of keys) {
    const cut = key.indexOf('-');
    const id = Number(key.slice(cut + 1));
    if (cut < 0 || !Number.isFinite(id)) continue;
    if (key.slice(0, cut) === 'photo') photoIds.push(id);
    else if (key.slice(0, cut) === 'video') videoIds.push(id);
  }
  return { photoIds, videoIds };
}

export interface Selection {
  keys: Set<string>;
  anchor: string | null;
}

/**
 * A click on a shown item: plain selects only it, Ctrl/Cmd toggles it (both make it the anchor),
 * Shift adds every shown item from the anchor to it and keeps the anchor.
 */
export function clickSelection(
  current: Selection,
  shown: readonly GalleryItem[],
  key: string,
  click: { ctrlKey: boolean; metaKey: boolean; shiftKey: boolean },
): Selection {
  if (click.shiftKey && current.anchor !== null) {
    const from = shown.findIndex((i) => i.key === current.anchor);
    const to = shown.findIndex((i) => i.key === key);
    if (from >= 0 && to >= 0) {
      const keys = new Set(current.keys);
      for (let i = Math.min(from, to); i <= Math.max(from, to); i++) keys.add(shown[i].key);
      return { keys, anchor: current.anchor };
    }
  }
  if (click.ctrlKey || click.metaKey) {
    const keys = new Set(current.keys);
    if (!keys.delete(key)) keys.add(key);
    return { keys, anchor: key };
  }
  return { keys: new Set([key]), anchor: key };
}
