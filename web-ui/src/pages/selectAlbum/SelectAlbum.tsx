import { FolderUp, Images, Loader2, Search } from 'lucide-react';
import { useEffect, useMemo, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useLocation, useNavigate } from 'react-router-dom';
import { toast } from 'sonner';
import { Button } from '@/components/ui/Button';
import { Input } from '@/components/ui/Input';
import { tError } from '@/lib/errorMessage';
import { logger } from '@/lib/logging';
import { type AlbumChoiceState, clearPendingBatch, usePendingFilesStore } from '@/lib/pendingFiles';
import { NOTHING_ADDED } from '@/lib/toastMessage';
import { cn } from '@/lib/utils';
import { albumService } from '@/services/albumService';
import { eventoService } from '@/services/eventoService';
import type { TargetEntity, TargetType } from '@/types/target';
import { addManualUploadItems } from '@/services/queueService';

// Files handed in from outside the window wait here for the album or event that receives them;
// they leave local storage only once queued.

interface Choice {
  type: TargetType;
  id: string;
  title: string;
}

const fileName = (path: string) => path.split('/').pop() || path;

function isChoiceState(value: unknown): value is AlbumChoiceState {
  const state = value as AlbumChoiceState | null;
  return !!state && Array.isArray(state.files) && state.files.length > 0 && (state.source === 'cli' || state.source === 'deep-link');
}

export default function SelectAlbum() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const location = useLocation();
  const stored = usePendingFilesStore((s) => s.batches);
  const refresh = usePendingFilesStore((s) => s.refresh);
  const [targets, setTargets] = useState<Choice[] | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [filter, setFilter] = useState('');
  const [chosen, setChosen] = useState<Choice | null>(null);
  const [queueing, setQueueing] = useState(false);

  useEffect(() => refresh(), [refresh]);

  // The batch the hand-over sent, else every batch still waiting.
  const batches = useMemo(() => {
    const sent = location.state;
    if (isChoiceState(sent)) return [sent, ...stored.filter((b) => b.source !== sent.source)];
    return stored;
  }, [location.state, stored]);
  const files = useMemo(() => [...new Set(batches.flatMap((b) => b.files))], [batches]);

  useEffect(() => {
    let active = true;
    const label = (type: TargetType) => (item: TargetEntity): Choice => ({
      type,
      id: String(item.id),
      title: item.title || (type === 'album' ? t('Álbum Novo') : t('Evento Novo')),
    });
    Promise.all([albumService.getAll(), eventoService.getAll()]).then(
      ([albums, eventos]) => {
        if (active) setTargets([...albums.map(label('album')), ...eventos.map(label('evento'))]);
      },
      (e) => {
        if (active) setLoadError(tError(e, 'Erro ao carregar álbuns'));
      },
    );
    return () => {
      active = false;
    };
  }, [t]);

  const shown = useMemo(() => {
    const needle = filter.trim().toLowerCase();
    return (targets ?? []).filter((c) => !needle || c.title.toLowerCase().includes(needle));
  }, [targets, filter]);

  const queue = async () => {
    if (!chosen || queueing) return;
    setQueueing(true);
    let added = 0;
    try {
      for (const batch of batches) {
        added += await addManualUploadItems({
          paths: batch.files,
          targetId: chosen.id,
          folderId: batch.folderId ?? null,
          folderName: null,
        });
        clearPendingBatch(batch.source);
      }
      // i18n-dynamic: NOTHING_ADDED is marked where it is defined
      if (added === 0) toast.warning(t(NOTHING_ADDED));
      else toast.success(t('{{count}} arquivo(s) adicionado(s) à fila', { count: added }));
      navigate(`/upload/${chosen.type}/${chosen.id}`, { replace: true });
    } catch (e) {
      logger.error('[SelectAlbum] arquivos não adicionados', { error: tError(e, 'Erro ao adicionar arquivos') });
      toast.error(tError(e, 'Erro ao adicionar arquivos'));
    } finally {
      setQueueing(false);
    }
  };

  if (files.length === 0) {
    return (
      <main className="mx-auto flex max-w-3xl flex-col items-center gap-4 px-6 py-16 text-center">
        <Images className="h-10 w-10 text-muted-foreground" aria-hidden />
        <h1 className="text-xl font-semibold">{t('Nenhum arquivo aguardando envio')}</h1>
        <Button variant="outline" onClick={() => navigate('/albums')}>
          {t('Ir para os álbuns')}
        </Button>
      </main>
    );
  }

  return (
    <main className="mx-auto flex max-w-5xl flex-col gap-6 px-6 py-8">
      <header className="space-y-1">
        <h1 className="text-2xl font-semibold">{t('Escolha onde enviar os arquivos')}</h1>
        <p className="text-muted-foreground">
          {t('{{count}} arquivo(s) aguardando a escolha de um álbum ou evento', { count: files.length })}
        </p>
      </header>

      <div className="grid gap-6 md:grid-cols-[minmax(0,2fr)_minmax(0,3fr)]">
        <section className="rounded-xl border bg-card p-4" aria-label={t('Arquivos')}>
          <h2 className="mb-3 text-sm font-semibold uppercase tracking-wide text-muted-foreground">{t('Arquivos')}</h2>
          <ul className="max-h-96 space-y-1 overflow-auto text-sm">
            {files.map((path) => (
              <li key={path} className="truncate rounded px-2 py-1 odd:bg-muted/50" title={path}>
                {fileName(path)}
              </li>
            ))}
          </ul>
        </section>

        <section className="flex flex-col gap-3 rounded-xl border bg-card p-4" aria-label={t('Álbuns e eventos')}>
          <div className="relative">
            <Search className="pointer-events-none absolute left-3 top-1/2 h-4 w-4 -translate-y-1/2 text-muted-foreground" aria-hidden />
            <Input
              className="pl-9"
              placeholder={t('Buscar álbum ou evento')}
              value={filter}
              onChange={(e) => setFilter(e.target.value)}
            />
          </div>
          {loadError ? <p className="text-sm text-destructive">{loadError}</p> : null}
          {targets === null && !loadError ? (
            <p className="flex items-center gap-2 text-sm text-muted-foreground">
              <Loader2 className="h-4 w-4 animate-spin" aria-hidden />
              {t('Carregando...')}
            </p>
          ) : null}
          {targets !== null && shown.length === 0 ? <p className="text-sm text-muted-foreground">{t('Nenhum álbum ou evento encontrado')}</p> : null}
          <ul className="max-h-80 space-y-1 overflow-auto" role="listbox" aria-label={t('Álbuns e eventos')}>
            {shown.map((choice) => {
              const selected = chosen?.type === choice.type && chosen.id === choice.id;
              return (
                <li key={`${choice.type}:${choice.id}`}>
                  <button
                    type="button"
                    role="option"
                    aria-selected={selected}
                    onClick={() => setChosen(choice)}
                    className={cn(
                      'flex w-full items-center justify-between gap-3 rounded-md border px-3 py-2 text-left text-sm transition-colors',
                      selected ? 'border-brand bg-brand/10' : 'border-transparent hover:bg-muted',
                    )}
                  >
                    <span className="truncate font-medium">{choice.title}</span>
                    <span className="shrink-0 text-xs text-muted-foreground">{choice.type === 'album' ? t('Álbum') : t('Evento')}</span>
                  </button>
                </li>
              );
            })}
          </ul>
          <div className="mt-2 flex flex-wrap justify-end gap-2">
            <Button variant="outline" onClick={() => navigate('/albums')} disabled={queueing}>
              {t('Escolher depois')}
            </Button>
            <Button onClick={() => void queue()} disabled={!chosen || queueing}>
              {queueing ? <Loader2 className="animate-spin" aria-hidden /> : <FolderUp aria-hidden />}
              {chosen ? t('Enviar para {{target}}', { target: chosen.title }) : t('Selecione um álbum ou evento')}
            </Button>
          </div>
        </section>
      </div>
    </main>
  );
}
