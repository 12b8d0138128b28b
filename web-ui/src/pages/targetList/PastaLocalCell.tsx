import { FolderOpen, Pause, Play, Square } from 'lucide-react';
import { createContext, useContext, type MouseEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { Button } from '@/components/ui/Button';
import type { ApplyTarget } from '@/hooks/useAutoFolder';
import { tKey } from '@/i18n/keys';
import { cn } from '@/lib/utils';
import { useMonitorStore } from '@/store/monitorStore';
import type { TargetType } from '@/types/target';
import { lastPathSegment, shortenPath } from './pathDisplay';

export interface PastaLocalCellProps {
  targetType: TargetType;
  targetId: string;
  targetHashId: string;
  targetTitle: string;
  onConfigureClick: () => void;
}

/** The automatic folder as the table offers it to its cells: one load for the whole table. */
export interface AutoFolderOffer {
  enabled: boolean;
  folderPath: string;
  apply: (target: ApplyTarget) => Promise<boolean>;
}

export const AutoFolderContext = createContext<AutoFolderOffer | null>(null);

const BADGES: Record<string, { label: string; className: string }> = {
  starting: { label: tKey('Iniciando'), className: 'bg-blue-100 text-blue-800' },
  active: { label: tKey('Ativo'), className: 'bg-green-100 text-green-800' },
  paused: { label: tKey('Pausado'), className: 'bg-yellow-100 text-yellow-800' },
  stopped: { label: tKey('Parado'), className: 'bg-gray-100 text-gray-700' },
  error: { label: tKey('Erro'), className: 'bg-red-100 text-red-800' },
};

function AutoTag() {
  return <span className="rounded bg-brand px-1 text-[10px] font-bold leading-4 text-brand-ink">AUTO</span>;
}

/** The local folder mapped to a target, its monitoring state and controls, as the monitor store has them. */
export function PastaLocalCell({ targetType, targetHashId, targetTitle, onConfigureClick }: PastaLocalCellProps) {
  const { t } = useTranslation();
  const key = useMonitorStore((s) => s.getTargetKey({ type: targetType, id: targetHashId }));
  const state = useMonitorStore((s) => s.activeTargets.get(key));
  const starting = useMonitorStore((s) => s.isStarting[key] === true);
  const auto = useContext(AutoFolderContext);
  const autoOn = Boolean(auto?.enabled && auto.folderPath);
  const folder = state?.config?.folder;
  // Clicks in the cell never open the row.
  const stop = (e: MouseEvent) => e.stopPropagation();

  if (!folder) {
    const configure = () => {
      if (autoOn) void auto?.apply({ type: targetType, id: targetHashId, title: targetTitle });
      else onConfigureClick();
    };
    return (
      <div className="flex flex-col items-start gap-1" onClick={stop}>
        <span className="text-xs text-gray-500">{t('Não configurado')}</span>
        <Button variant="outline" size="sm" className="h-7 px-2 text-xs" onClick={configure}>
          <FolderOpen aria-hidden />
          {t('Configurar')}
          {autoOn && <AutoTag />}
        </Button>
      </div>
    );
  }

  const status = state?.status ?? 'stopped';
  const badge = BADGES[starting ? 'starting' : status] ?? BADGES.stopped;
  const store = useMonitorStore.getState;
  const toggle = () => {
    if (status === 'active') void store().pauseMonitoring(key);
    else if (status === 'paused') void store().resumeMonitoring(key);
    else if (status === 'stopped') void store().startMonitoring(key);
  };
  const toggleLabel = t(status === 'active' ? 'Pausar' : status === 'paused' ? 'Continuar' : 'Iniciar');

  return (
    <div className="flex items-center gap-2" onClick={stop}>
      <div className="min-w-0">
        <div className="max-w-[200px] truncate text-sm font-medium" title={folder}>
          {lastPathSegment(folder)}
        </div>
        <div className="whitespace-nowrap text-xs text-muted-foreground">{shortenPath(folder)}</div>
        <span className={cn('mt-1 inline-flex items-center gap-1 rounded-full px-2 py-0.5 text-xs font-medium', badge.className)}>
          {t(badge.label) /* i18n-dynamic: BADGES marks its labels */}
          {autoOn && auto?.folderPath === folder && <AutoTag />}
        </span>
      </div>
      <div className="flex shrink-0 gap-1">
        <Button variant="ghost" size="icon" className="h-7 w-7" title={toggleLabel} aria-label={toggleLabel} onClick={toggle}>
          {status === 'active' ? <Pause aria-hidden /> : <Play aria-hidden />}
        </Button>
        {(status === 'active' || status === 'paused') && (
          <Button
            variant="ghost"
            size="icon"
            className="h-7 w-7"
            title={t('Parar')}
            aria-label={t('Parar')}
            onClick={() => void store().stopMonitoring(key)}
          >
            <Square aria-hidden />
          </Button>
        )}
      </div>
    </div>
  );
}
