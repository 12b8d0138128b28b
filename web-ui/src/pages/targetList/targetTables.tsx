import { useQueryClient } from '@tanstack/react-query';
import { useMemo, useState } from 'react';
import { toast } from 'sonner';
import { useAutoFolder } from '@/hooks/useAutoFolder';
import { useTargetsStats } from '@/hooks/useStats';
import i18n from '@/i18n';
import { tKey } from '@/i18n/keys';
import { getErrorMessage } from '@/lib/errorMessage';
import { albumService } from '@/services/albumService';
import { eventoService } from '@/services/eventoService';
import { type ListTarget, MediaTable, type MediaTableConfig, type TargetCounts } from './MediaTable';
import { AutoFolderContext, type AutoFolderOffer } from './PastaLocalCell';
import { invalidateTargetLists, type TargetTableProps } from './TargetListPage';

export const TARGET_COUNTS_POLL_MS = 10_000;

/** The discovered and uploaded counts of the targets on screen, by "kind:id", polled while any. */
function useTargetCounts(kind: MediaTableConfig['targetType'], ids: readonly string[]): TargetCounts {
  const key = ids.join(',');
  // One list value per set of ids: a new value resets the counts and fetches at once.
  const targetIds = useMemo(() => (key ? key.split(',') : []), [key]);
  const { data } = useTargetsStats(targetIds, TARGET_COUNTS_POLL_MS);
  return useMemo(() => {
    const counts: TargetCounts = {};
    for (const [id, value] of Object.entries(data)) counts[`${kind}:${id}`] = value;
    return counts;
  }, [data, kind]);
}

interface CloneTexts {
  run: (id: string) => Promise<{ title?: string | null }>;
  success: string;
  failure: string;
  lists: 'albums' | 'eventos';
}

function useClone({ run, success, failure, lists }: CloneTexts) {
  const queryClient = useQueryClient();
  const [cloning, setCloning] = useState(false);
  const clone = async (target: ListTarget) => {
    setCloning(true);
    try {
      const info = await run(target.id);
      // i18n-dynamic: the clone texts are marked
      toast.success(i18n.t(success), { description: info?.title || i18n.t('Sem título') });
      await invalidateTargetLists(queryClient, lists);
    } catch (e) {
      // i18n-dynamic: the clone texts are marked
      toast.error(i18n.t(failure), { description: getErrorMessage(e, i18n.t('Erro desconhecido')) });
    } finally {
      setCloning(false);
    }
  };
  return { clone, cloning };
}

const ALBUM_TABLE: MediaTableConfig = { titleLabel: tKey('Título do álbum'), emptyMessage: tKey('Nenhum álbum encontrado'), targetType: 'album' };
const EVENTO_TABLE: MediaTableConfig = { titleLabel: tKey('Título do evento'), emptyMessage: tKey('Nenhum evento encontrado'), targetType: 'evento' };

function KindTable({ config, cloneWith, ...table }: TargetTableProps<ListTarget> & { config: MediaTableConfig; cloneWith: CloneTexts }) {
  const counts = useTargetCounts(config.targetType, table.data.map((t) => t.id));
  const { clone, cloning } = useClone(cloneWith);
  const { settings, applyToTarget } = useAutoFolder();
  const autoFolder = useMemo<AutoFolderOffer>(
    () => ({ enabled: settings.enabled, folderPath: settings.folderPath, apply: (target) => applyToTarget(target) }),
    [settings, applyToTarget],
  );
  return (
    <AutoFolderContext.Provider value={autoFolder}>
      <MediaTable {...table} config={config} counts={counts} onClone={(t) => void clone(t)} isCloning={cloning} />
    </AutoFolderContext.Provider>
  );
}

const cloneAlbum: CloneTexts = {
  run: albumService.cloneAlbum,
  success: tKey('Álbum clonado com sucesso'),
  failure: tKey('Erro ao clonar álbum'),
  lists: 'albums',
};
const cloneEvento: CloneTexts = {
  run: eventoService.cloneEvento,
  success: tKey('Evento clonado com sucesso'),
  failure: tKey('Erro ao clonar evento'),
  lists: 'eventos',
};

export function AlbumTable(props: TargetTableProps<ListTarget>) {
  return <KindTable {...props} config={ALBUM_TABLE} cloneWith={cloneAlbum} />;
}

export function EventoTable(props: TargetTableProps<ListTarget>) {
  return <KindTable {...props} config={EVENTO_TABLE} cloneWith={cloneEvento} />;
}
