import { useQueryClient } from '@tanstack/react-query';
import { useState } from 'react';
import { useNavigate } from 'react-router-dom';
import { tKey } from '@/i18n/keys';
import { getErrorMessage } from '@/lib/errorMessage';
import { logger } from '@/lib/logging';
import { albumService } from '@/services/albumService';
import type { ListTarget } from './MediaTable';
import { AlbumFilterBar, type AlbumListFilters } from './SearchAndOrderBar';
import { invalidateTargetLists, TargetListPage } from './TargetListPage';
import { AlbumTable } from './targetTables';

const asList = (reply: Awaited<ReturnType<typeof albumService.getPaginated>>) => reply as { data: ListTarget[]; meta: typeof reply.meta };

export default function Albums() {
  const navigate = useNavigate();
  const queryClient = useQueryClient();
  const [creating, setCreating] = useState(false);

  const create = async () => {
    setCreating(true);
    try {
      const album = await albumService.createAlbum(0);
      await invalidateTargetLists(queryClient, 'albums');
      navigate(`/album/${album.id}`);
    } catch (e) {
      logger.error('[Albums] Falha ao criar álbum', { error: getErrorMessage(e, 'erro desconhecido') });
    } finally {
      setCreating(false);
    }
  };

  return (
    <TargetListPage<ListTarget, 'venda', 'compartilhados', AlbumListFilters>
      title="Álbuns"
      tabs={{ tab1: 'venda', tab1Label: tKey('Álbuns à venda'), tab2: 'compartilhados', tab2Label: tKey('Compartilhado comigo'), defaultTab: 'venda' }}
      fetchTab1={async (paging, filters, signal) => asList(await albumService.getPaginated({ ...paging, ...filters }, signal))}
      fetchTab2={async (paging, filters, signal) => asList(await albumService.getCompartilhados({ ...paging, ...filters }, signal))}
      queryKeys={{ tab1: ['albums', 'venda'], tab2: ['albums', 'compartilhados'] }}
      initialFilters={{ order: 'data_desc' }}
      getDetailRoute={(album) => `/album/${album.id}`}
      FilterBar={AlbumFilterBar}
      Table={AlbumTable}
      onCreateNew={() => void create()}
      createLabel="Criar Álbum"
      isCreating={creating}
    />
  );
}
