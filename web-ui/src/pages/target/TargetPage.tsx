import { Loader2, Lock } from 'lucide-react';
import { Suspense, useEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useLocation, useNavigate, useParams } from 'react-router-dom';
import { PainelButton } from '@/components/layout/PainelButton';
import { SiteButton } from '@/pages/target/SiteButton';
import { Spinner } from '@/components/PageLoader';
import { Button } from '@/components/ui/Button';
import { Tabs, TabsList, TabsTrigger } from '@/components/ui/Tabs';
import { useDebounce } from '@/pages/target/hooks/useDebounce';
import { useFileDrop } from '@/hooks/useFileDrop';
import { useQueueStats } from '@/hooks/useStats';
import { useUploaderUploadSettings } from '@/hooks/useUploaderUploadSettings';
import { lazyWithRetry } from '@/lib/lazyWithRetry';
import { getAccessDeniedReason } from '@/lib/targetAccess';
import { albumService } from '@/services/albumService';
import { eventoService } from '@/services/eventoService';
import { useUploadStore } from '@/store/uploadStore';
import { useFollowUploads } from './hooks/useFollowUploads';
import { useTargetGallery } from './hooks/useTargetGallery';
import { useTargetHandlers } from './hooks/useTargetHandlers';
import { useTargetRecord } from './hooks/useTargetRecord';
import { useTargetStats } from './hooks/useTargetStats';
import { useUploadErrorBanner } from './hooks/useUploadErrorBanner';
import {
  getRequestedTargetTab,
  headerCount,
  normalizeAlbumQrCodeUrl,
  queueFlags,
  STATS_DEBOUNCE_MS,
  TAB_LABELS,
  type TabType,
  type TargetRecord,
  targetKindOf,
  OTHER_TAB_COUNTS_POLL_MS,
  targetTitle,
  UPLOAD_TAB_COUNTS_POLL_MS,
  VALID_TARGET_TABS,
} from './targetPage';

const MonitoringTab = lazyWithRetry(() => import('./MonitoringTab'));
const UploadTab = lazyWithRetry(() => import('./UploadTab'));
const QueueTab = lazyWithRetry(() => import('./QueueTab'));
const AlbumLogsTab = lazyWithRetry(() => import('@/pages/target/AlbumLogsTab'));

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

// i18n-dynamic: tab labels are keys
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

  const [activeTab, setActiveTab] = useState<TabType>(() => getRequestedTargetTab(location.search) ?? 'monitoring');
  const [isAddingFiles, setIsAddingFiles] = useState(false);
  const [isAlbumQrCodeBroken, setIsAlbumQrCodeBroken] = useState(false);
  const { settings: uploadSettings } = useUploaderUploadSettings();

  // A fresh navigation naming a tab opens it, also when the address stays the same.
  useEffect(() => {
    const requested = getRequestedTargetTab(location.search);
    if (requested) setActiveTab(requested);
  }, [location.key, location.search]);

  // A new id starts the counts and the gallery over too; they register their resets below.
  const resets = useRef<(() => void)[]>([]);
  const { target, setTarget, loading, loadError, cachedTargetInfo, allowed, recordId, registered } = useTargetRecord(
    targetId,
    kind,
    navRecord,
    service,
    t,
    () => resets.current.forEach((reset) => reset()),
  );
  const { stats, setStats, loadStats, reset: resetStats } = useTargetStats(service, target, targetId, debouncedId);
  const gallery = useTargetGallery(service, target, targetId, kind, t, loadStats);
  resets.current = [resetStats, gallery.reset];
  const { selectedFolderId } = gallery;

  const promotedId = useRef<string | null>(null);
  useEffect(() => {
    if (!target || !recordId || !allowed || promotedId.current === recordId) return;
    promotedId.current = recordId;
    useUploadStore.getState().setTarget(kind, recordId, selectedFolderId ?? undefined, target.title || 'Sem título');
  }, [target, recordId, allowed, kind, selectedFolderId]);

  const { data: counts } = useQueueStats(targetId, activeTab === 'upload' ? UPLOAD_TAB_COUNTS_POLL_MS : OTHER_TAB_COUNTS_POLL_MS);
  const flags = queueFlags(counts);
  useFollowUploads(counts.done, target !== null, activeTab, gallery.galleryKey, gallery.isShownLoaded, gallery.reloadShown);
  const [uploadError, setUploadError] = useUploadErrorBanner(t);

  const handlers = useTargetHandlers({
    target,
    targetId,
    kind,
    selectedFolderId,
    folders: gallery.folders,
    isUploading: flags.isUploading,
    replaceSameNameOnUpload: uploadSettings.replaceSameNameOnUpload,
    setTarget,
    setStats,
    setPhotos: gallery.setPhotos,
    setVideos: gallery.setVideos,
    setIsLoadingPhotos: gallery.setIsLoadingPhotos,
    setIsLoadingVideos: gallery.setIsLoadingVideos,
    setIsAddingFiles,
    setUploadError,
    reloadGallery: gallery.reloadShown,
  });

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
              folders={gallery.folders}
              selectedFolderId={selectedFolderId}
              onSelectFolder={gallery.setSelectedFolderId}
              uploadError={uploadError}
              dropZoneDisabled={!registered || flags.isUploading || isAddingFiles}
              isAddingFiles={isAddingFiles}
              counts={counts}
              flags={flags}
              stats={stats}
              photos={gallery.photos}
              videos={gallery.videos}
              isLoadingPhotos={gallery.isLoadingPhotos}
              isLoadingVideos={gallery.isLoadingVideos}
              galleryTotals={gallery.galleryTotals}
              photoPage={gallery.photoPage}
              videoPage={gallery.videoPage}
              onPageChangePhotos={(page) => void gallery.fetchGalleryPage('photo', page)}
              onPageChangeVideos={(page) => void gallery.fetchGalleryPage('video', page)}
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
