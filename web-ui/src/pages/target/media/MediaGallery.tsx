import { useVirtualizer } from '@tanstack/react-virtual';
import { ImageIcon, Loader2, Trash2 } from 'lucide-react';
import { type RefObject, useCallback, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import { Pagination } from '@/components/Pagination';
import { Button } from '@/components/ui/Button';
import { Tabs, TabsList, TabsTrigger } from '@/components/ui/Tabs';
import i18n from '@/i18n';
import { tError } from '@/lib/errorMessage';
import { ask } from '@/lib/shell';
import type { PhotoEntity, VideoEntity } from '@/types/target';
import {
  clickSelection,
  galleryColumns,
  type GalleryItem,
  type GalleryTab,
  itemsOfTab,
  mergeMedia,
  PER_PAGE,
  rowsOf,
  type Selection,
  splitKeys,
  TILE_GAP_PX,
  VIRTUALIZE_ABOVE,
} from './gallery';
import { MediaItem, type SelectClick } from './MediaItem';

export interface MediaGalleryProps {
  photos: PhotoEntity[];
  videos: VideoEntity[];
  isLoadingPhotos?: boolean;
  isLoadingVideos?: boolean;
  onDeletePhoto: (id: number) => Promise<void>;
  onDeleteVideo: (id: number) => Promise<void>;
  onDeleteBatch?: (photoIds: number[], videoIds: number[]) => Promise<void>;
  totalPhotos?: number;
  totalVideos?: number;
  onPageChangePhotos?: (page: number) => void;
  onPageChangeVideos?: (page: number) => void;
  currentPhotoPage?: number;
  currentVideoPage?: number;
}

const NO_SELECTION: Selection = { keys: new Set(), anchor: null };
// Before the box is measured (and where nothing is laid out) a row holds this many tiles.
const UNMEASURED_WIDTH = 1000;

/** The box's inner width, followed as it changes. */
function useBoxWidth(ref: RefObject<HTMLElement>): number {
  const [width, setWidth] = useState(UNMEASURED_WIDTH);
  useLayoutEffect(() => {
    const box = ref.current;
    if (!box) return;
    const measure = () => {
      if (box.clientWidth > 0) setWidth(box.clientWidth);
    };
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(box);
    return () => observer.disconnect();
  }, [ref]);
  return width;
}

/** Only the rows in view are drawn, each with as many tiles as fit the box. */
function VirtualRows({ items, render }: { items: GalleryItem[]; render: (item: GalleryItem) => JSX.Element }) {
  const scrollRef = useRef<HTMLDivElement>(null);
  const width = useBoxWidth(scrollRef);
  const columns = galleryColumns(width);
  const rows = useMemo(() => rowsOf(items, columns), [items, columns]);
  const rowHeight = Math.floor((width - TILE_GAP_PX * (columns - 1)) / columns) + TILE_GAP_PX;
  const virtualizer = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scrollRef.current,
    estimateSize: () => rowHeight,
    overscan: 3,
  });
  useLayoutEffect(() => virtualizer.measure(), [virtualizer, rowHeight]);
  return (
    <div ref={scrollRef} role="listbox" aria-multiselectable className="h-[600px] overflow-auto" data-testid="gallery-scroll">
      <div className="relative w-full" style={{ height: virtualizer.getTotalSize() }}>
        {virtualizer.getVirtualItems().map((row) => (
          <div
            key={row.key}
            data-testid="gallery-row"
            className="absolute left-0 top-0 grid w-full"
            style={{
              height: row.size,
              transform: `translateY(${row.start}px)`,
              gridTemplateColumns: `repeat(${columns}, minmax(0, 1fr))`,
              columnGap: TILE_GAP_PX,
              paddingBottom: TILE_GAP_PX,
            }}
          >
            {rows[row.index].map(render)}
          </div>
        ))}
      </div>
    </div>
  );
}

/** What the target already holds on the web service, one page of each kind at a time. */
export function MediaGallery(props: MediaGalleryProps) {
  const { t } = useTranslation();
  const { photos, videos, onDeleteBatch, onDeletePhoto, onDeleteVideo } = props;
  const loading = Boolean(props.isLoadingPhotos || props.isLoadingVideos);
  const totalPhotos = props.totalPhotos ?? photos.length;
  const totalVideos = props.totalVideos ?? videos.length;
  const photoPages = Math.ceil(totalPhotos / PER_PAGE);
  const videoPages = Math.ceil(totalVideos / PER_PAGE);
  const photoPage = props.currentPhotoPage ?? 1;
  const videoPage = props.currentVideoPage ?? 1;

  const [tab, setTab] = useState<GalleryTab>('all');
  const [selection, setSelection] = useState<Selection>(NO_SELECTION);
  const [deleting, setDeleting] = useState(false);

  const merged = useMemo(() => mergeMedia(photos, videos), [photos, videos]);
  const shown = useMemo(() => itemsOfTab(merged, tab), [merged, tab]);
  const shownRef = useRef(shown);
  shownRef.current = shown;

  const onSelect = useCallback((item: GalleryItem, click: SelectClick) => {
    setSelection((s) => clickSelection(s, shownRef.current, item.key, click));
  }, []);
  const onDelete = useCallback(
    (item: GalleryItem) => (item.type === 'photo' ? onDeletePhoto(item.id) : onDeleteVideo(item.id)),
    [onDeletePhoto, onDeleteVideo],
  );

  const count = selection.keys.size;
  const allSelected = shown.length > 0 && shown.every((i) => selection.keys.has(i.key));

  const deleteSelected = async () => {
    const { photoIds, videoIds } = splitKeys(selection.keys);
    const n = photoIds.length + videoIds.length;
    if (n === 0) return;
    const yes = await ask(
      n === 1 ? i18n.t('Tem certeza que deseja excluir 1 item?') : i18n.t('Tem certeza que deseja excluir {{count}} itens?', { count: n }),
      { title: i18n.t('Excluir Selecionados'), kind: 'warning', okLabel: i18n.t('Sim, Excluir'), cancelLabel: i18n.t('Cancelar') },
    );
    if (!yes) return;
    setDeleting(true);
    try {
      if (onDeleteBatch) await onDeleteBatch(photoIds, videoIds);
      else {
        for (const id of photoIds) await onDeletePhoto(id);
        for (const id of videoIds) await onDeleteVideo(id);
      }
      toast.success(n === 1 ? i18n.t('1 item excluído com sucesso') : i18n.t('{{count}} itens excluídos com sucesso', { count: n }));
      setSelection(NO_SELECTION);
    } catch (e) {
      toast.error(tError(e, 'Erro ao excluir itens selecionados'));
    } finally {
      setDeleting(false);
    }
  };

  if (loading && photos.length === 0 && videos.length === 0) {
    return (
      <div className="flex justify-center py-12" role="status">
        <Loader2 className="h-8 w-8 animate-spin text-brand-strong" aria-hidden />
      </div>
    );
  }
  if (totalPhotos === 0 && totalVideos === 0) {
    return (
      <div className="flex flex-col items-center gap-2 py-12 text-center text-muted-foreground">
        <ImageIcon className="h-10 w-10" aria-hidden />
        <p className="font-medium text-foreground">{t('Nenhuma mídia encontrada')}</p>
        <p className="text-sm">{t('Faça upload de fotos ou vídeos para começar')}</p>
      </div>
    );
  }

  const renderItem = (item: GalleryItem) => (
    <MediaItem key={item.key} item={item} isSelected={selection.keys.has(item.key)} onSelect={onSelect} onDelete={onDelete} />
  );

  return (
    <div className="space-y-4">
      <div className="flex flex-wrap items-center justify-between gap-3">
        <Tabs
          value={tab}
          onValueChange={(value) => {
            setTab(value as GalleryTab);
            setSelection(NO_SELECTION);
          }}
        >
          <TabsList>
            <TabsTrigger value="all">{t('Todos ({{count}})', { count: totalPhotos + totalVideos })}</TabsTrigger>
            <TabsTrigger value="photos">{t('Fotos ({{count}})', { count: totalPhotos })}</TabsTrigger>
            <TabsTrigger value="videos">{t('Vídeos ({{count}})', { count: totalVideos })}</TabsTrigger>
          </TabsList>
        </Tabs>
        {count === 0 ? (
          <span className="text-sm text-muted-foreground">
            {tab === 'photos'
              ? t('{{loaded}} de {{total}} fotos', { loaded: photos.length, total: totalPhotos, count: totalPhotos })
              : tab === 'videos'
                ? t('{{loaded}} de {{total}} vídeos', { loaded: videos.length, total: totalVideos, count: totalVideos })
                : t('{{count}} itens', { count: shown.length })}
          </span>
        ) : (
          <div className="flex flex-wrap items-center gap-2">
            <span className="text-sm font-medium">{count === 1 ? t('1 selecionado') : t('{{count}} selecionados', { count })}</span>
            <Button size="sm" variant="ghost" disabled={deleting} onClick={() => setSelection(NO_SELECTION)}>
              {t('Limpar')}
            </Button>
            {!allSelected && (
              <Button
                size="sm"
                variant="outline"
                disabled={deleting}
                onClick={() => setSelection({ keys: new Set(shown.map((i) => i.key)), anchor: selection.anchor })}
              >
                {t('Selecionar Todos')}
              </Button>
            )}
            <Button size="sm" variant="destructive" disabled={deleting} onClick={() => void deleteSelected()}>
              {deleting ? <Loader2 className="animate-spin" aria-hidden /> : <Trash2 aria-hidden />}
              {deleting ? t('Excluindo...') : t('Excluir Selecionados')}
            </Button>
          </div>
        )}
      </div>

      {loading && (
        <p className="flex items-center gap-2 text-sm text-muted-foreground" role="status">
          <Loader2 className="h-4 w-4 animate-spin" aria-hidden />
          {t('Carregando...')}
        </p>
      )}

      {shown.length > VIRTUALIZE_ABOVE ? (
        <VirtualRows items={shown} render={renderItem} />
      ) : (
        <div role="listbox" aria-multiselectable className="grid grid-cols-3 gap-3 sm:grid-cols-4 md:grid-cols-5 lg:grid-cols-6 xl:grid-cols-8">
          {shown.map(renderItem)}
        </div>
      )}

      {tab === 'photos' && photoPages > 1 && props.onPageChangePhotos && (
        <Pagination currentPage={photoPage} totalPages={photoPages} total={totalPhotos} perPage={PER_PAGE} onPageChange={props.onPageChangePhotos} />
      )}
      {tab === 'videos' && videoPages > 1 && props.onPageChangeVideos && (
        <Pagination currentPage={videoPage} totalPages={videoPages} total={totalVideos} perPage={PER_PAGE} onPageChange={props.onPageChangeVideos} />
      )}
      {tab === 'all' && (photoPages > 1 || videoPages > 1) && (
        <div className="rounded-md border bg-muted/40 p-3 text-sm text-muted-foreground">
          <p>{t('Para ver mais itens, selecione a aba "Fotos" ou "Vídeos" para navegar pelas páginas.')}</p>
          {photoPages > 1 && (
            <p>{t('Fotos: página {{current}} de {{total}} ({{count}} total)', { current: photoPage, total: photoPages, count: totalPhotos })}</p>
          )}
          {videoPages > 1 && (
            <p>{t('Vídeos: página {{current}} de {{total}} ({{count}} total)', { current: videoPage, total: videoPages, count: totalVideos })}</p>
          )}
        </div>
      )}
    </div>
  );
}
