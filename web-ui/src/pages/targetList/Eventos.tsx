import { tKey } from '@/i18n/keys';
import { eventoService } from '@/services/eventoService';
import type { ListTarget } from './MediaTable';
import { EventoFilterBar, type EventoListFilters } from './SearchAndOrderBar';
import { TargetListPage } from './TargetListPage';
import { EventoTable } from './targetTables';

const asList = (reply: Awaited<ReturnType<typeof eventoService.getMeusEventosPaginated>>) =>
  reply as { data: ListTarget[]; meta: typeof reply.meta };

export default function Eventos() {
  return (
    <TargetListPage<ListTarget, 'meus', 'inscritos', EventoListFilters>
      title="Eventos"
      tabs={{ tab1: 'meus', tab1Label: tKey('Meus Eventos'), tab2: 'inscritos', tab2Label: tKey('Eventos Inscritos'), defaultTab: 'meus' }}
      fetchTab1={async (paging, filters, signal) => asList(await eventoService.getMeusEventosPaginated({ ...paging, ...filters }, signal))}
      fetchTab2={async (paging, filters, signal) =>
        asList(await eventoService.getEventosParticipantesPaginated({ ...paging, ...filters }, signal))
      }
      queryKeys={{ tab1: ['eventos', 'meus'], tab2: ['eventos', 'inscritos'] }}
      initialFilters={{ order: 'data_desc' }}
      getDetailRoute={(evento) => `/evento/${evento.id}`}
      FilterBar={EventoFilterBar}
      Table={EventoTable}
    />
  );
}
