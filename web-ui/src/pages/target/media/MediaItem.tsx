import { Check, ImageIcon, Loader2, Play, Trash2 } from 'lucide-react';
import { type KeyboardEvent, memo, type MouseEvent, useState } from 'react';
import { useTranslation } from 'react-i18next';
import {
  AlertDialog,
  AlertDialogCancel,
  AlertDialogContent,
  AlertDialogDescription,
  AlertDialogFooter,
  AlertDialogHeader,
  AlertDialogTitle,
} from '@/components/ui/AlertDialog';
import { Button } from '@/components/ui/Button';
import { getErrorMessage } from '@/lib/errorMessage';
import { logger } from '@/lib/logging';
import { cn } from '@/lib/utils';
import type { GalleryItem } from './gallery';

export interface SelectClick {
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
}

export interface MediaItemProps {
  item: GalleryItem;
  isSelected: boolean;
  onSelect: (item: GalleryItem, click: SelectClick) => void;
  onDelete: (item: GalleryItem) => Promise<void>;
}

/** Minutes and two-digit seconds, both rounded down. */
export function formatDuration(seconds: number): string {
  const whole = Math.max(0, Math.floor(seconds));
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`;
}

function Tile({ item, isSelected, onSelect, onDelete }: MediaItemProps) {
  const { t } = useTranslation();
  const [broken, setBroken] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const video = item.type === 'video';
  const processing = video && item.processing;
  const thumb = !broken && item.thumbnail ? item.thumbnail : null;

  const remove = async () => {
    setDeleting(true);
    try {
      await onDelete(item);
      setConfirming(false);
    } catch (e) {
      logger.warn('[Galeria] exclusão falhou', { id: item.id, error: getErrorMessage(e, 'erro desconhecido') });
    } finally {
      setDeleting(false);
    }
  };

  return (
    <div
      role="option"
      aria-selected={isSelected}
      aria-label={item.name}
      title={item.name}
      tabIndex={0}
      onClick={(e: MouseEvent) => onSelect(item, { ctrlKey: e.ctrlKey, metaKey: e.metaKey, shiftKey: e.shiftKey })}
      onKeyDown={(e: KeyboardEvent) => {
        // Space or Enter adds or drops the tile as a Ctrl-click does (Shift extends), so a batch can be picked by keyboard.
        if (e.target !== e.currentTarget || (e.key !== ' ' && e.key !== 'Enter')) return;
        e.preventDefault();
        onSelect(item, { ctrlKey: !e.shiftKey, metaKey: false, shiftKey: e.shiftKey });
      }}
      className={cn(
        'group relative aspect-square cursor-pointer select-none overflow-hidden rounded-lg border bg-muted outline-none',
        'focus-visible:ring-2 focus-visible:ring-brand-strong focus-visible:ring-offset-2',
        isSelected && 'ring-2 ring-brand ring-offset-2',
      )}
    >
      {thumb ? (
        <img src={thumb} alt={item.name} loading="lazy" className="h-full w-full object-cover" onError={() => setBroken(true)} />
      ) : (
        <div className="flex h-full w-full items-center justify-center text-muted-foreground">
          {video ? <Play className="h-10 w-10" aria-hidden /> : <ImageIcon className="h-10 w-10" aria-hidden />}
        </div>
      )}
      <div className="absolute left-2 top-2">
        {isSelected ? (
          <span className="flex h-6 w-6 items-center justify-center rounded-full bg-brand text-brand-ink">
            <Check className="h-4 w-4" aria-hidden />
          </span>
        ) : (
          <span className="rounded bg-black/60 px-1.5 py-0.5 text-xs font-medium text-white">{video ? t('Vídeo') : t('Foto')}</span>
        )}
      </div>
      {video && typeof item.duration === 'number' && item.duration > 0 && (
        <span className="absolute right-2 top-2 rounded bg-black/60 px-1.5 py-0.5 text-xs text-white">{formatDuration(item.duration)}</span>
      )}
      {video && !processing && (
        <span className="pointer-events-none absolute inset-0 flex items-center justify-center">
          <span className="rounded-full bg-black/50 p-2 text-white">
            <Play className="h-5 w-5" aria-hidden />
          </span>
        </span>
      )}
      {processing && (
        <div className="absolute inset-0 flex flex-col items-center justify-center gap-1 bg-black/50 text-xs text-white">
          <Loader2 className="h-6 w-6 animate-spin" aria-hidden />
          {t('Processando...')}
        </div>
      )}
      <div className="absolute inset-x-0 bottom-0 truncate bg-gradient-to-t from-black/70 to-transparent px-2 pb-1 pt-4 text-xs text-white">
        {item.name}
      </div>
      {!isSelected && !processing && (
        <Button
          size="icon"
          variant="destructive"
          aria-label={t('Excluir')}
          title={t('Excluir')}
          className="absolute bottom-2 right-2 h-8 w-8 opacity-0 transition-opacity focus:opacity-100 focus-visible:ring-white focus-visible:ring-offset-0 group-hover:opacity-100 group-focus-visible:opacity-100"
          onClick={(e) => {
            e.stopPropagation();
            setConfirming(true);
          }}
        >
          <Trash2 aria-hidden />
        </Button>
      )}
      <AlertDialog open={confirming} onOpenChange={(open) => !deleting && setConfirming(open)}>
        <AlertDialogContent onClick={(e) => e.stopPropagation()}>
          <AlertDialogHeader>
            <AlertDialogTitle>{t('Confirmar exclusão')}</AlertDialogTitle>
            <AlertDialogDescription>
              {video
                ? t('Tem certeza que deseja excluir este vídeo? Esta ação não pode ser desfeita.')
                : t('Tem certeza que deseja excluir esta foto? Esta ação não pode ser desfeita.')}
            </AlertDialogDescription>
          </AlertDialogHeader>
          <AlertDialogFooter>
            <AlertDialogCancel disabled={deleting}>{t('Cancelar')}</AlertDialogCancel>
            <Button variant="destructive" disabled={deleting} onClick={() => void remove()}>
              {deleting ? (
                <>
                  <Loader2 className="animate-spin" aria-hidden />
                  {t('Excluindo...')}
                </>
              ) : (
                t('Excluir')
              )}
            </Button>
          </AlertDialogFooter>
        </AlertDialogContent>
      </AlertDialog>
    </div>
  );
}

// A tile is redrawn only when its item id, its selection or its callbacks change.
export const MediaItem = memo(
  Tile,
  (a, b) => a.item.key === b.item.key && a.isSelected === b.isSelected && a.onSelect === b.onSelect && a.onDelete === b.onDelete,
);
