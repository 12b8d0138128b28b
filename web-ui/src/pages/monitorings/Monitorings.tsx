import { ExternalLink, FolderSync, Square, Trash2 } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router-dom';
import { toast } from 'sonner';
import { PageDataHeader, RefreshButton } from '@/components/PageDataView';
import { Button } from '@/components/ui/Button';
import i18n from '@/i18n';
import { tKey } from '@/i18n/keys';
import { formatNumber } from '@/i18n/numbers';
import { tError } from '@/lib/errorMessage';
import { cn } from '@/lib/utils';
import { useMonitorStore } from '@/store/monitorStore';
import { createTargetKey } from '@/types/monitorKey';
import * as monitoringService from '@/services/monitoringService';
import { useMonitoringsList } from './useMonitoringsList';

export interface Monitoring {
  id: number;
  target_id: string;
  target_type: 'album' | 'evento';
  target_name: string;
  folder_path: string;
  include_subdirs: boolean;
  status: 'active' | 'paused' | 'stopped';
  total_files_discovered: number;
  total_files_uploaded: number;
}

export const MONITORINGS_POLL_MS = 2000;

const pill = 'inline-flex rounded-full px-2 py-0.5 text-xs font-medium';
const COLUMNS: [string, string][] = [
  [tKey('Target'), 'w-[20%]'],
  [tKey('Pasta'), 'w-[38%]'],
  [tKey('Subpastas'), 'w-[12%]'],
  [tKey('Status'), 'w-[10%]'],
  [tKey('Descobertos'), 'w-[8%]'],
  [tKey('Enviados'), 'w-[6%]'],
  [tKey('Ações'), 'w-[6%] text-right'],
];

const capitalise = (text: string) => text.charAt(0).toUpperCase() + text.slice(1);

/** Every stored monitoring, read from the database on a short poll; it keeps no state of its own. */
export function Monitorings() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const { rows, loading, loaded, reload: load } = useMonitoringsList(MONITORINGS_POLL_MS);

  const stop = async (row: Monitoring) => {
    try {
      await monitoringService.stopMonitor(row.target_id);
      // The stored row is keyed by the bare target id here, not the store's prefixed key.
      await monitoringService.updateMonitorStatus(row.target_id, 'stopped');
      useMonitorStore.getState().markStopped(createTargetKey(row.target_type, row.target_id));
      toast.success(i18n.t('Monitoramento parado'));
      void load();
    } catch (e) {
      toast.error(tError(e, 'Erro ao parar monitoramento'));
    }
  };

  const remove = async (row: Monitoring) => {
    try {
      await monitoringService.deleteMonitoringByTarget(row.target_id, row.target_type);
      useMonitorStore.getState().forgetTarget(createTargetKey(row.target_type, row.target_id));
      toast.success(i18n.t('Monitoramento de "{{name}}" removido', { name: row.target_name }));
      void load();
    } catch (e) {
      toast.error(tError(e, 'Erro ao remover monitoramento'));
    }
  };

  return (
    <div className="space-y-6 p-6">
      <PageDataHeader title="Monitoramentos Ativos" subtitle="Todos os monitoramentos de pastas configurados no sistema">
        <RefreshButton onClick={() => void load()} isLoading={loading} />
      </PageDataHeader>
      {!loaded ? (
        <p className="py-12 text-center text-muted-foreground">{t('Carregando...')}</p>
      ) : rows.length === 0 ? (
        <div className="flex flex-col items-center gap-3 rounded-lg border border-dashed py-12 text-center text-muted-foreground">
          <FolderSync className="h-10 w-10" aria-hidden />
          <p className="font-medium text-foreground">{t('Nenhum monitoramento configurado')}</p>
          <p className="text-sm">{t('Configure monitoramentos nas páginas de álbuns ou eventos')}</p>
          <Button size="sm" onClick={() => navigate('/albums')}>
            {t('Ir para Álbuns')}
          </Button>
        </div>
      ) : (
        <div className="overflow-x-auto rounded-lg border bg-card">
          <table className="w-full table-fixed text-sm">
            <thead>
              <tr>
                {COLUMNS.map(([label, width]) => (
                  <th key={label} scope="col" className={cn('px-3 py-3 text-left text-xs font-medium uppercase text-muted-foreground', width)}>
                    {t(label) /* i18n-dynamic: COLUMNS marks its labels */}
                  </th>
                ))}
              </tr>
            </thead>
            <tbody>
              {rows.map((row) => (
                <tr key={row.id} className="border-t">
                  <td className="px-3 py-2">
                    <div className="truncate font-medium">{row.target_name}</div>
                    <div className="text-xs text-muted-foreground">{capitalise(row.target_type)}</div>
                  </td>
                  <td className="truncate px-3 py-2" title={row.folder_path}>
                    {row.folder_path}
                  </td>
                  <td className="px-3 py-2">
                    {row.include_subdirs ? (
                      <span className={cn(pill, 'bg-blue-100 text-blue-800')}>{t('✓ Incluir')}</span>
                    ) : (
                      <span className={cn(pill, 'bg-gray-100 text-gray-700')}>{t('✗ Apenas raiz')}</span>
                    )}
                  </td>
                  <td className="px-3 py-2">
                    {row.status === 'active' ? (
                      <span className={cn(pill, 'bg-green-100 text-green-800')}>{t('🟢 Ativo')}</span>
                    ) : (
                      <span className={cn(pill, 'bg-gray-100 text-gray-700')}>{t('⚪ Parado')}</span>
                    )}
                  </td>
                  <td className="px-3 py-2">{formatNumber(row.total_files_discovered)}</td>
                  <td className="px-3 py-2">{formatNumber(row.total_files_uploaded)}</td>
                  <td className="px-3 py-2">
                    <div className="flex justify-end gap-1">
                      <IconButton label="Ver detalhes" onClick={() => navigate(`/upload/${row.target_type}/${row.target_id}`)}>
                        <ExternalLink aria-hidden />
                      </IconButton>
                      {row.status === 'active' && (
                        <IconButton label="Parar monitoramento" onClick={() => void stop(row)}>
                          <Square aria-hidden />
                        </IconButton>
                      )}
                      <IconButton label="Remover monitoramento permanentemente" className="text-red-600" onClick={() => void remove(row)}>
                        <Trash2 aria-hidden />
                      </IconButton>
                    </div>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
    </div>
  );
}

// i18n-dynamic: the label is a key
function IconButton({ label, onClick, className, children }: { label: string; onClick: () => void; className?: string; children: React.ReactNode }) {
  const { t } = useTranslation();
  return (
    <Button variant="ghost" size="icon" className={cn('h-8 w-8', className)} title={t(label)} aria-label={t(label)} onClick={onClick}>
      {children}
    </Button>
  );
}

export default Monitorings;
