import { PauseCircle } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import { Button } from '@/components/ui/Button';
import { useDocumentVisible } from '@/hooks/usePolling';
import { tError } from '@/lib/errorMessage';
import { logger } from '@/lib/logging';
import { listen } from '@/lib/shell';
import { isPaused, resumeUploads } from '@/services/systemService';

export const TRAY_STATS_EVENT = 'tray:stats-updated';

/**
 * Whether the uploads are paused, wherever the pause was set: read at start and on each tray figure
 * while the page shows; a hidden page asks nothing (the figures come every second during uploads)
 * and reads once when it shows again.
 */
export function useUploadsPaused(): [boolean, () => Promise<void>] {
  const [paused, setPaused] = useState(false);
  const visible = useDocumentVisible();
  const shown = useRef(visible);
  const read = useCallback(async () => {
    try {
      setPaused(await isPaused());
    } catch (e) {
      logger.warn('[Pause] estado da pausa não obtido', { error: String(e) });
    }
  }, []);
  useEffect(() => {
    const wasHidden = !shown.current;
    shown.current = visible;
    if (visible && wasHidden) void read();
  }, [visible, read]);
  useEffect(() => {
    let mounted = true;
    let unlisten: (() => void) | undefined;
    (async () => {
      try {
        const stop = await listen(TRAY_STATS_EVENT, () => void (mounted && shown.current && read()));
        if (!mounted) stop();
        else unlisten = stop;
      } catch (e) {
        logger.warn('[Pause] listener não registrado', { error: String(e) });
      }
      if (mounted) await read();
    })();
    return () => {
      mounted = false;
      unlisten?.();
    };
  }, [read]);
  return [paused, read];
}

/** The header's notice of paused uploads, with the way to resume them. */
export function PauseNotice() {
  const { t } = useTranslation();
  const [paused, read] = useUploadsPaused();
  const [busy, setBusy] = useState(false);
  if (!paused) return null;
  const resume = async () => {
    setBusy(true);
    try {
      await resumeUploads();
    } catch (e) {
      toast.error(tError(e, 'Erro ao retomar os envios'));
    } finally {
      await read();
      setBusy(false);
    }
  };
  return (
    <div role="status" className="border-t border-amber-200 bg-amber-50">
      <div className="mx-auto flex max-w-[1280px] items-center justify-center gap-3 px-6 py-1.5 text-sm text-amber-900">
        <PauseCircle className="h-4 w-4 shrink-0" aria-hidden />
        <span className="font-medium">{t('Envios pausados')}</span>
        <Button size="sm" variant="outline" className="h-7" disabled={busy} onClick={() => void resume()}>
          {t('Continuar')}
        </Button>
      </div>
    </div>
  );
}
