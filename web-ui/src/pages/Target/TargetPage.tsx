import { Loader2, Lock } from 'lucide-react';
import { Suspense, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useLocation, useNavigate, useParams } from 'react-router-dom';
import { toast } from 'sonner';
import { PainelButton } from '@/components/layout/PainelButton';
import { SiteButton } from '@/components/layout/SiteButton';
import { Spinner } from '@/components/PageLoader';
import { Button } from '@/components/ui/Button';
import { Tabs, TabsList, TabsTrigger } from '@/components/ui/Tabs';
import { useDebounce } from '@/hooks/useDebounce';
import { useFileDrop } from '@/hooks/useFileDrop';
import { useQueueStats } from '@/hooks/useStats';
import { useThrottledCall } from '@/hooks/useThrottledCall';
import { useUploaderUploadSettings } from '@/hooks/useUploaderUploadSettings';
import { tKey } from '@/i18n/keys';
import { getErrorMessage } from '@/lib/errorMessage';
import { lazyWithRetry } from '@/lib/lazyWithRetry';
import { logger } from '@/lib/logging';
import { canAccessTarget, getAccessDeniedReason } from '@/lib/targetAccess';
import { albumService } from '@/services/albumService';
import { eventoService } from '@/services/eventoService';
import { useUploadStore } from '@/store/uploadStore';
import type { PhotoEntity, VideoEntity } from '@/types/target';
import { useTargetHandlers } from './hooks/useTargetHandlers';
import {
  type CachedTargetInfo,
  type FolderEntity,
  GALLERY_PER_PAGE,
  GALLERY_RELOAD_MS,
  getRequestedTargetTab,
  headerCount,
  normalizeAlbumQrCodeUrl,
  queueFlags,
  registrationOf,
  rootFolderIdOf,
  STATS_DEBOUNCE_MS,
  TAB_LABELS,
  type TabType,
  type TargetRecord,
  type TargetStats,
  targetKindOf,
  OTHER_TAB_COUNTS_POLL_MS,
  targetTitle,
  toFolders,
  UPLOAD_TAB_COUNTS_POLL_MS,
  VALID_TARGET_TABS,
} from './targetPage';
import { ensureTargetExists, getTargetFromCache } from '@/services/targetService';

const MonitoringTab = lazyWithRetry(() => import('./MonitoringTab'));
const UploadTab = lazyWithRetry(() => import('./UploadTab'));
const QueueTab = lazyWithRetry(() => import('./QueueTab'));
const AlbumLogsTab = lazyWithRetry(() => import('@/components/album/AlbumLogsTab'));

const OFFLINE_BANNER = tKey('Sem conexão com a internet. Verifique sua conexão e tente novamente.');

function TabSpinner() {
  return (
    <div className="flex justify-center py-16" role="status">
      <Loader2 className="h-8 w-8 animate-spin text-brand-strong" aria-hidden />
    </div>
  );
}

function BackScreen({ icon, title, text, kind }: { icon?: JSX.Element; title: string; text: string; kind: 'album' | 'evento' }) {
  const { t } = useTranslation();
  const navigate = useNavigate();
  return (
    <main className="mx-auto flex max-w-xl flex-col items-center gap-4 px-6 py-16 text-center">
      {icon}
      <h1 className="text-2xl font-semibold">{title}</h1>
      <p className="text-muted-foreground">{text}</p>
      <Button variant="outline" onClick={() => navigate(kind === 'evento' ? '/eventos' : '/albums')}>
        {kind === 'evento' ? t('Voltar para Eventos') : t('Voltar para Álbuns')}
      </Button>
    </main>
  );
}

// i18n-dynamic: tab labels and the offline banner are keys
export default function TargetPage() {
  const { t } = useTranslation();
  const location = useLocation();
  const params = useParams();
  const kind = targetKindOf(location.pathname);
  const targetId = (kind === 'evento' ? params.eventoId : params.albumId) ?? '';
  const debouncedId = useDebounce(targetId, STATS_DEBOUNCE_MS);
  const service = kind === 'evento' ? eventoService : albumService;

  const navRecord = useMemo(() => {
    const state = location.state as { album?: TargetRecord; evento?: TargetRecord } | null;
    const record = kind === 'evento' ? state?.evento : state?.album;
    return record && String(record.id) === targetId ? record : null;
  }, [location.state, kind, targetId]);

  const [target, setTarget] = useState<TargetRecord | null>(navRecord);
  const [loading, setLoading] = useState(false);
  const [loadError, setLoadError] = useState<{ message: string } | null>(null);
  const [cachedTargetInfo, setCachedTargetInfo] = useState<CachedTargetInfo | null>(null);
  const [registeredId, setRegisteredId] = useState<string | null>(null);
  const [stats, setStats] = useState<TargetStats | null>(null);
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
  const [isAddingFiles, setIsAddingFiles] = useState(false);
  const [activeTab, setActiveTab] = useState<TabType>(() => getRequestedTargetTab(location.search) ?? 'monitoring');
  const [uploadError, setUploadError] = useState<string | null>(null);
  const [isAlbumQrCodeBroken, setIsAlbumQrCodeBroken] = useState(false);
  const statsFetchedFor = useRef<string | null>(null);
  const mediaFetchedFor = useRef<string | null>(null);
  const promotedId = useRef<string | null>(null);
  const latestId = useRef(targetId);
  latestId.current = targetId;
  const { settings: uploadSettings } = useUploaderUploadSettings();

  // A fresh navigation naming a tab opens it, also when the address stays the same.
  useEffect(() => {
    const requested = getRequestedTargetTab(location.search);
    if (requested) setActiveTab(requested);
  }, [location.key, location.search]);

  useEffect(() => {
    let active = true;
    getTargetFromCache<CachedTargetInfo>(targetId).then(
      (info) => {
        if (active) setCachedTargetInfo(info ?? null);
      },
      (e) => logger.debug('[Target] cache local indisponível', { targetId, error: getErrorMessage(e, 'erro desconhecido') }),
    );
    return () => {
      active = false;
    };
  }, [targetId]);

  // A new id starts over: its record (from the list when handed over), its counts and media.
  useEffect(() => {
    setStats(null);
    setPhotos([]);
    setVideos([]);
    setGalleryTotals({ photos: null, videos: null });
    setRootFolderId(null);
    setRegisteredId(null);
    statsFetchedFor.current = null;
    mediaFetchedFor.current = null;
    setTarget(navRecord);
    setLoadError(null);
    if (navRecord) return;
    let active = true;
    setLoading(true);
    service.getById(targetId).then(
      (record) => {
        if (active) setTarget(record as TargetRecord);
      },
      (e) => {
        if (!active) return;
        logger.error('[Target] falha ao carregar detalhes', { targetId, error: getErrorMessage(e, 'erro desconhecido') });
        setLoadError({ message: getErrorMessage(e, t('Não foi possível carregar os dados')) });
      },
    ).finally(() => {
      if (active) setLoading(false);
    });
    return () => {
      active = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps -- only a new target reloads
  }, [targetId, kind]);

  const allowed = target !== null && canAccessTarget(target);
  const recordId = target ? String(target.id) : null;

  // Manual adds need the target in the local cache: the drop zone waits for this answer.
  useEffect(() => {
    if (!target || !recordId || !allowed) return;
    let active = true;
    ensureTargetExists(registrationOf(target, kind))
      .catch((e) => logger.warn('[Target] destino não registrado no cache local', { targetId: recordId, error: getErrorMessage(e, 'erro desconhecido') }))
      .finally(() => {
        if (active) setRegisteredId(recordId);
      });
    return () => {
      active = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps -- registered once per record id and name
  }, [recordId, allowed, kind, target?.title, target?.slug]);

  const loadStats = useCallback(
    (id: string) =>
      service.getEstatisticas(id).then(
        (s) => {
          if (id === latestId.current) setStats({ total_fotos: s.total_fotos ?? 0, total_videos: s.total_videos ?? 0 });
        },
        (e) => logger.warn('[Target] estatísticas indisponíveis', { error: getErrorMessage(e, 'erro desconhecido') }),
      ),
    [service],
  );

  useEffect(() => {
    if (!target || statsFetchedFor.current === debouncedId || debouncedId !== targetId) return;
    statsFetchedFor.current = debouncedId;
    void loadStats(debouncedId);
  }, [debouncedId, targetId, target, loadStats]);

  useEffect(() => {
    if (!target || !recordId || !allowed || promotedId.current === recordId) return;
    promotedId.current = recordId;
    useUploadStore.getState().setTarget(kind, recordId, selectedFolderId ?? undefined, target.title || 'Sem título');
  }, [target, recordId, allowed, kind, selectedFolderId]);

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

  const { data: counts } = useQueueStats(targetId, activeTab === 'upload' ? UPLOAD_TAB_COUNTS_POLL_MS : OTHER_TAB_COUNTS_POLL_MS);
  const flags = queueFlags(counts);

  // While the page is open, what it shows follows the service: the gallery's pages, the header's
  // totals and the folders' counts are read again when the target's finished uploads rise
  // (at most once per GALLERY_RELOAD_MS, the last rise always answered) and when the upload tab
  // opens.
  const pages = useRef({ photo: photoPage, video: videoPage });
  pages.current = { photo: photoPage, video: videoPage };
  const reloadShown = useCallback(async () => {
    setFoldersRead((n) => n + 1);
    await Promise.all([fetchGalleryPage('photo', pages.current.photo), fetchGalleryPage('video', pages.current.video), loadStats(targetId)]);
  }, [fetchGalleryPage, loadStats, targetId]);
  const reload = useThrottledCall(() => void reloadShown(), GALLERY_RELOAD_MS);
  const lastDone = useRef<number | null>(null);
  const loaded = target !== null;
  useEffect(() => {
    const before = lastDone.current;
    lastDone.current = counts.done;
    if (loaded && before !== null && counts.done > before) reload.request();
  }, [counts.done, loaded, reload]);
  // Switching to the tab, not the page's first showing of it (which loads the gallery anyway).
  const previousTab = useRef(activeTab);
  useEffect(() => {
    const opened = activeTab === 'upload' && previousTab.current !== 'upload';
    previousTab.current = activeTab;
    if (opened && loaded && mediaFetchedFor.current === galleryKey) reload.now();
  }, [activeTab, loaded, galleryKey, reload]);
  useEffect(() => () => reload.cancel(), [reload]);

  useEffect(() => {
    const online = () => toast.success(t('Conexão restaurada'));
    const offline = () => {
      setUploadError(t(OFFLINE_BANNER));
      toast.error(t('Sem conexão com a internet'), { description: t('Verifique sua conexão e tente novamente'), duration: 5000 });
    };
    const invalid = (event: Event) => {
      const message = (event as CustomEvent<{ message?: unknown }>).detail?.message;
      if (typeof message === 'string') setUploadError(message);
    };
    window.addEventListener('online', online);
    window.addEventListener('offline', offline);
    window.addEventListener('file-validation-error', invalid);
    return () => {
      window.removeEventListener('online', online);
      window.removeEventListener('offline', offline);
      window.removeEventListener('file-validation-error', invalid);
    };
  }, [t]);

  const handlers = useTargetHandlers({
    target,
    targetId,
    kind,
    selectedFolderId,
    folders,
    isUploading: flags.isUploading,
    replaceSameNameOnUpload: uploadSettings.replaceSameNameOnUpload,
    setTarget,
    setStats,
    setPhotos,
    setVideos,
    setIsLoadingPhotos,
    setIsLoadingVideos,
    setIsAddingFiles,
    setUploadError,
    reloadGallery: reloadShown,
  });

  const registered = registeredId !== null && registeredId === recordId;
  const dropEnabled = activeTab === 'upload' && registered && !isAddingFiles && !flags.isUploading;
  useFileDrop((files) => void handlers.handleFilesSelected(files), dropEnabled);

  const qrCode = kind === 'album' ? normalizeAlbumQrCodeUrl(target?.url_qrcode as string | null | undefined) : null;
  useEffect(() => setIsAlbumQrCodeBroken(false), [qrCode]);

  if (loading && !target && !cachedTargetInfo) {
    return <Spinner text={kind === 'evento' ? t('Carregando evento...') : t('Carregando álbum...')} />;
  }
  if (target && !allowed) {
    return (
      <BackScreen
        kind={kind}
        icon={<Lock className="h-10 w-10 text-muted-foreground" aria-hidden />}
        title={t('Acesso bloqueado')}
        text={getAccessDeniedReason(target) ?? ''}
      />
    );
  }
  if (!target && loadError && !loading && !cachedTargetInfo) {
    return (
      <BackScreen
        kind={kind}
        title={kind === 'evento' ? t('Evento não encontrado') : t('Álbum não encontrado')}
        text={loadError.message || t('Não foi possível carregar os dados')}
      />
    );
  }

  const title = targetTitle({ record: target, cached: cachedTargetInfo, kind, id: targetId, loading, failed: loadError !== null }, t);
  const photoCount = headerCount(stats?.total_fotos, target?.fotos);
  const videoCount = headerCount(stats?.total_videos, target?.videos);
  const tabTarget = target ? { id: String(target.id), title: target.title ?? null } : null;

  return (
    <main className="mx-auto flex w-full max-w-[1400px] flex-col gap-6 px-6 py-6">
      <header className="flex flex-wrap items-center justify-between gap-4">
        <div className="flex min-w-0 items-center gap-4">
          {typeof target?.capa === 'string' && target.capa !== '' && (
            <img src={target.capa} alt="" className="h-16 w-16 shrink-0 rounded-lg object-cover shadow-sm" />
          )}
          <div className="min-w-0">
            <h1 className="truncate text-2xl font-semibold text-foreground">{title}</h1>
            <p className="text-sm text-muted-foreground">
              {`${t('{{count}} fotos', { count: photoCount })} • ${t('{{count}} vídeos', { count: videoCount })}`}
            </p>
          </div>
          {qrCode && !isAlbumQrCodeBroken && (
            <img
              src={qrCode}
              alt={t('QR code do álbum {{title}}', { title })}
              className="h-16 w-16 shrink-0 rounded border bg-white p-1"
              onError={() => setIsAlbumQrCodeBroken(true)}
            />
          )}
        </div>
        <div className="flex items-center gap-2">
          {target?.slug && <SiteButton slug={target.slug} />}
          {kind === 'evento' ? (
            <PainelButton eventoId={targetId} label="Configurar Evento" />
          ) : (
            <PainelButton albumId={targetId} label="Configurar Álbum" />
          )}
        </div>
      </header>

      <Tabs value={activeTab} onValueChange={(value) => setActiveTab(value as TabType)}>
        <TabsList>
          {VALID_TARGET_TABS.map((tab) => (
            <TabsTrigger key={tab} value={tab}>
              {t(TAB_LABELS[tab])}
            </TabsTrigger>
          ))}
        </TabsList>
      </Tabs>

      <section role="tabpanel" aria-label={t(TAB_LABELS[activeTab])}>
        <Suspense fallback={<TabSpinner />}>
          {activeTab === 'monitoring' && tabTarget && <MonitoringTab target={tabTarget} targetType={kind} activeTab={activeTab} />}
          {activeTab === 'upload' && (
            <UploadTab
              targetId={targetId}
              target={target}
              kind={kind}
              folders={folders}
              selectedFolderId={selectedFolderId}
              onSelectFolder={setSelectedFolderId}
              uploadError={uploadError}
              dropZoneDisabled={!registered || flags.isUploading || isAddingFiles}
              isAddingFiles={isAddingFiles}
              counts={counts}
              flags={flags}
              stats={stats}
              photos={photos}
              videos={videos}
              isLoadingPhotos={isLoadingPhotos}
              isLoadingVideos={isLoadingVideos}
              galleryTotals={galleryTotals}
              photoPage={photoPage}
              videoPage={videoPage}
              onPageChangePhotos={(page) => void fetchGalleryPage('photo', page)}
              onPageChangeVideos={(page) => void fetchGalleryPage('video', page)}
              handlers={handlers}
            />
          )}
          {activeTab === 'queue' && target && <QueueTab target={target} targetType={kind} />}
          {activeTab === 'logs' && target && (
            <AlbumLogsTab albumId={targetId} targetType={kind} albumName={target.title || 'Sem título'} />
          )}
        </Suspense>
      </section>
    </main>
  );
}
