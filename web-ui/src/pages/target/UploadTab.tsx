import { AlertCircle, CheckCircle2, Loader2, RefreshCw, Trash2, XCircle } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { MediaGallery } from '@/pages/target/media/MediaGallery';
import { Button } from '@/components/ui/Button';
import { Card, CardContent, CardHeader, CardTitle } from '@/components/ui/Card';
import { DropZone } from '@/pages/target/DropZone';
import { clearableFinished, useQueueStats } from '@/hooks/useStats';
import { cn } from '@/lib/utils';
import type { QueueStats } from '@/types/queue';
import type { PhotoEntity, TargetType, VideoEntity } from '@/types/target';
import type { useTargetHandlers } from './hooks/useTargetHandlers';
import { type FolderEntity, type queueFlags, type TargetRecord, type TargetStats, UPLOAD_TAB_COUNTS_POLL_MS } from './targetPage';

// The files picked by hand in this tab; the target's other uploads (its monitoring's) are in the
// bar's clear and cancel counts, never in this box.
const MANUAL_ONLY = { manual_only: true };

export interface UploadTabProps {
  targetId: string;
  target: TargetRecord | null;
  kind: TargetType;
  folders: FolderEntity[];
  selectedFolderId: number | null;
  onSelectFolder: (id: number | null) => void;
  uploadError: string | null;
  dropZoneDisabled: boolean;
  isAddingFiles: boolean;
  counts: QueueStats;
  galleryTotals: { photos: number | null; videos: number | null };
  flags: ReturnType<typeof queueFlags>;
  stats: TargetStats | null;
  photos: PhotoEntity[];
  videos: VideoEntity[];
  isLoadingPhotos: boolean;
  isLoadingVideos: boolean;
  photoPage: number;
  videoPage: number;
  onPageChangePhotos: (page: number) => void;
  onPageChangeVideos: (page: number) => void;
  handlers: ReturnType<typeof useTargetHandlers>;
}

const selectClass =
  'h-9 w-full max-w-md rounded-md border border-input bg-background px-3 text-sm focus:border-brand focus:outline-none focus:ring-2 focus:ring-brand/40';

/** The "Upload Manual" tab: files added by hand, the target's queue counts and its remote media. */
export default function UploadTab(props: UploadTabProps) {
  const { t } = useTranslation();
  const { counts, flags, handlers } = props;
  const { data: manual } = useQueueStats(props.targetId, UPLOAD_TAB_COUNTS_POLL_MS, MANUAL_ONLY);
  const galleryLoading = props.isLoadingPhotos || props.isLoadingVideos;
  // The listing's own totals: the tiles, the tabs and the heading count the same folder.
  const photoTotal = props.galleryTotals.photos ?? props.photos.length;
  const videoTotal = props.galleryTotals.videos ?? props.videos.length;

  return (
    <div className="space-y-6">
      {props.folders.length > 0 && (
        <label className="block space-y-1">
          <span className="text-sm font-medium">{t('Pasta de Destino')}</span>
          <select
            className={selectClass}
            value={props.selectedFolderId === null ? '' : String(props.selectedFolderId)}
            onChange={(e) => props.onSelectFolder(e.target.value === '' ? null : Number(e.target.value))}
          >
            <option value="">{t('Pasta Raiz (padrão)')}</option>
            {props.folders.map((f) => (
              <option key={f.id} value={String(f.id)}>
                {`${f.nome} ${t('({{count}} arquivo(s))', { count: f.quantidade_arquivos })}`}
              </option>
            ))}
          </select>
        </label>
      )}

      {props.uploadError && (
        <div role="alert" className="flex items-start gap-2 rounded-lg border border-destructive/40 bg-destructive/10 p-3 text-sm text-destructive">
          <AlertCircle className="mt-0.5 h-4 w-4 shrink-0" aria-hidden />
          <span>{props.uploadError}</span>
        </div>
      )}

      <DropZone onFilesSelected={(files) => void handlers.handleFilesSelected(files)} disabled={props.dropZoneDisabled} />

      {props.isAddingFiles && (
        <div role="status" className="flex items-center gap-3 rounded-lg border border-brand/40 bg-brand/10 p-4">
          <Loader2 className="h-5 w-5 animate-spin text-brand-strong" aria-hidden />
          <div>
            <p className="font-medium">{t('Processando arquivos...')}</p>
            <p className="text-sm text-muted-foreground">{t('Aguarde enquanto são validados e enfileirados')}</p>
          </div>
        </div>
      )}

      {counts.total > 0 && (
        <div className="flex flex-wrap items-center justify-between gap-3 rounded-lg border bg-card p-4">
          <div className="flex flex-wrap items-center gap-4 text-sm">
            {manual.total > 0 && (
              <span className="font-medium">{t('{{count}} arquivo(s) selecionado(s)', { count: manual.total })}</span>
            )}
            {flags.hasCompleted && !flags.isUploading && !flags.canUpload && (
              <span className="flex items-center gap-1 text-green-700">
                <CheckCircle2 className="h-4 w-4" aria-hidden />
                {t('Todos os uploads concluídos!')}
              </span>
            )}
            {!flags.isUploading && counts.failed > 0 && (
              <span className="flex items-center gap-1 text-destructive">
                <XCircle className="h-4 w-4" aria-hidden />
                {t('{{count}} arquivo(s) falharam', { count: counts.failed })}
              </span>
            )}
          </div>
          <div className="flex flex-wrap items-center gap-2">
            {flags.isUploading ? (
              <>
                <Button size="sm" variant="destructive" onClick={() => void handlers.handleCancelUpload()}>
                  {t('Cancelar')}
                </Button>
                <Button size="sm" disabled>
                  <Loader2 className="animate-spin" aria-hidden />
                  {t('Enviando...')}
                </Button>
              </>
            ) : (
              <>
                {clearableFinished(counts) > 0 && (
                  <Button size="sm" variant="outline" onClick={() => void handlers.handleClearCompleted()}>
                    <Trash2 aria-hidden />
                    {t('Limpar Concluídos/Falhados ({{count}})', { count: clearableFinished(counts) })}
                  </Button>
                )}
                {flags.canUpload && (
                  <Button size="sm" variant="outline" onClick={() => void handlers.handleClearPending()}>
                    <Trash2 aria-hidden />
                    {t('Limpar Pendentes ({{count}})', { count: counts.pending })}
                  </Button>
                )}
                <Button size="sm" variant="destructive" onClick={() => void handlers.handleClearAll()}>
                  <Trash2 aria-hidden />
                  {t('Limpar Tudo ({{count}})', { count: counts.total })}
                </Button>
              </>
            )}
          </div>
        </div>
      )}

      {props.target && (
        <Card>
          <CardHeader className="flex flex-row items-center justify-between space-y-0">
            <CardTitle className="text-lg">{t('Galeria ({{photos}}, {{videos}})', {
                photos: t('{{count}} fotos', { count: photoTotal }),
                videos: t('{{count}} vídeos', { count: videoTotal }),
              })}</CardTitle>
            <Button size="sm" variant="outline" disabled={galleryLoading} onClick={() => void handlers.handleRefreshGallery()}>
              <RefreshCw className={cn(galleryLoading && 'animate-spin')} aria-hidden />
              {t('Atualizar')}
            </Button>
          </CardHeader>
          <CardContent>
            <MediaGallery
              photos={props.photos}
              videos={props.videos}
              isLoadingPhotos={props.isLoadingPhotos}
              isLoadingVideos={props.isLoadingVideos}
              totalPhotos={photoTotal}
              totalVideos={videoTotal}
              onDeletePhoto={handlers.handleDeletePhoto}
              onDeleteVideo={handlers.handleDeleteVideo}
              onDeleteBatch={handlers.handleDeleteBatch}
              currentPhotoPage={props.photoPage}
              currentVideoPage={props.videoPage}
              onPageChangePhotos={props.onPageChangePhotos}
              onPageChangeVideos={props.onPageChangeVideos}
            />
          </CardContent>
        </Card>
      )}
    </div>
  );
}
