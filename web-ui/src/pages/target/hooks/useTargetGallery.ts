import { useCallback, useEffect, useRef, useState } from 'react';
import type { TFunction } from 'i18next';
import { toast } from 'sonner';
import { getErrorMessage } from '@/lib/errorMessage';
import { logger } from '@/lib/logging';
import type { CachedFolder } from '@/services/folderCacheService';
import type { TargetType } from '@/types/monitorKey';
import type { PhotoEntity, VideoEntity } from '@/types/target';
import { type FolderEntity, GALLERY_PER_PAGE, rootFolderIdOf, type TargetRecord, toFolders } from '../targetPage';

interface MediaPage<T> {
  data?: T[];
  meta?: Record<string, unknown>;
}

interface GalleryService {
  getPhotos(id: string, page?: number, perPage?: number, folderId?: number | null): Promise<MediaPage<PhotoEntity>>;
  getVideos(id: string, page?: number, perPage?: number, folderId?: number | null): Promise<MediaPage<VideoEntity>>;
  getFotoFolders(id: string): Promise<CachedFolder[]>;
}

/**
 * The upload tab's gallery: the folders of the target, the folder chosen for uploads, and the
 * shown page of its photos and of its videos with their totals.
 */
export function useTargetGallery(service: GalleryService, target: TargetRecord | null, targetId: string, kind: TargetType, t: TFunction, loadStats: (id: string) => Promise<void>) {
  const [photos, setPhotos] = useState<PhotoEntity[]>([]);
  const [videos, setVideos] = useState<VideoEntity[]>([]);
  const [isLoadingPhotos, setIsLoadingPhotos] = useState(false);
  const [isLoadingVideos, setIsLoadingVideos] = useState(false);
  const [photoPage, setPhotoPage] = useState(1);
  const [videoPage, setVideoPage] = useState(1);
  // What the shown listing counts (its meta.total), for the folder it shows.
  const [galleryTotals, setGalleryTotals] = useState<{ photos: number | null; videos: number | null }>({ photos: null, videos: null });
  const [folders, setFolders] = useState<FolderEntity[]>([]);
  const [selectedFolderId, setSelectedFolderId] = useState<number | null>(null);
  const [rootFolderId, setRootFolderId] = useState<number | null>(null);
  const mediaFetchedFor = useRef<string | null>(null);
  const latestId = useRef(targetId);
  latestId.current = targetId;

  // The gallery shows the destination folder chosen for uploads; the root's photos by the root
  // folder's id when the folder map has one, else by the listing without an id.
  const shownFolder = { photo: selectedFolderId ?? rootFolderId, video: selectedFolderId };
  const galleryFolder = useRef(shownFolder);
  galleryFolder.current = shownFolder;

  // One gallery page of one kind replaces that kind's list; a photo failure is the one shown.
  const fetchGalleryPage = useCallback(
    async (media: 'photo' | 'video', page: number) => {
      const photo = media === 'photo';
      const setBusy = photo ? setIsLoadingPhotos : setIsLoadingVideos;
      const folder = galleryFolder.current[media];
      const current = () => latestId.current === targetId && galleryFolder.current[media] === folder;
      const totalOf = (meta: Record<string, unknown>) => (typeof meta.total === 'number' ? meta.total : null);
      setBusy(true);
      try {
        if (photo) {
          const reply = await service.getPhotos(targetId, page, GALLERY_PER_PAGE, folder);
          if (!current()) return;
          setPhotos(reply.data ?? []);
          setGalleryTotals((g) => ({ ...g, photos: totalOf(reply.meta ?? {}) }));
          setPhotoPage(page);
        } else {
          const reply = await service.getVideos(targetId, page, GALLERY_PER_PAGE, folder);
          if (!current()) return;
          setVideos(reply.data ?? []);
          setGalleryTotals((g) => ({ ...g, videos: totalOf(reply.meta ?? {}) }));
          setVideoPage(page);
        }
      } catch (e) {
        if (photo) toast.error(kind === 'evento' ? t('Erro ao carregar fotos do evento') : t('Erro ao carregar fotos do álbum'));
        else logger.warn('[Target] vídeos indisponíveis', { error: getErrorMessage(e, 'erro desconhecido') });
      } finally {
        setBusy(false);
      }
    },
    [service, targetId, kind, t],
  );

  const galleryKey = `${targetId}|${selectedFolderId ?? ''}|${shownFolder.photo ?? ''}`;
  useEffect(() => {
    if (!target || mediaFetchedFor.current === galleryKey) return;
    mediaFetchedFor.current = galleryKey;
    setPhotoPage(1);
    setVideoPage(1);
    void fetchGalleryPage('photo', 1);
    void fetchGalleryPage('video', 1);
  }, [target, galleryKey, fetchGalleryPage]);

  const [foldersRead, setFoldersRead] = useState(0);
  useEffect(() => {
    let active = true;
    service.getFotoFolders(targetId).then(
      (rows) => {
        if (!active) return;
        setFolders(toFolders(rows));
        setRootFolderId(rootFolderIdOf(rows));
      },
      (e) => {
        logger.debug('[Target] pastas indisponíveis', { error: getErrorMessage(e, 'erro desconhecido') });
        if (!active) return;
        setFolders([]);
        setRootFolderId(null);
      },
    );
    return () => {
      active = false;
    };
  }, [target, targetId, service, foldersRead]);

  // The shown pages, read again where they are.
  const pages = useRef({ photo: photoPage, video: videoPage });
  pages.current = { photo: photoPage, video: videoPage };
  const reloadShown = useCallback(async () => {
    setFoldersRead((n) => n + 1);
    await Promise.all([fetchGalleryPage('photo', pages.current.photo), fetchGalleryPage('video', pages.current.video), loadStats(targetId)]);
  }, [fetchGalleryPage, loadStats, targetId]);

  const reset = useCallback(() => {
    setPhotos([]);
    setVideos([]);
    setGalleryTotals({ photos: null, videos: null });
    setRootFolderId(null);
    mediaFetchedFor.current = null;
  }, []);
  const isShownLoaded = useCallback((key: string) => mediaFetchedFor.current === key, []);

  return {
    photos, setPhotos, videos, setVideos, isLoadingPhotos, setIsLoadingPhotos, isLoadingVideos, setIsLoadingVideos,
    photoPage, videoPage, galleryTotals, folders, selectedFolderId, setSelectedFolderId, galleryKey,
    fetchGalleryPage, reloadShown, reset, isShownLoaded,
  };
}
