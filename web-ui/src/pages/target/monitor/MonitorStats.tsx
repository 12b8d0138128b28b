import { useTranslation } from 'react-i18next';
import { formatNumber } from '@/i18n/numbers';
import { cn } from '@/lib/utils';
import { formatFileSize } from '@/lib/validationHelpers';
import type { MonitorStats as Stats } from '@/types/queue';
import { COUNTER_CARDS, type MonitoringTableMode } from './monitoringModes';

export interface MonitorStatsProps {
  stats: Stats;
  mode: MonitoringTableMode;
  onSelectMode: (mode: MonitoringTableMode) => void;
}

// i18n-dynamic: card labels and tooltips are keys of COUNTER_CARDS
/** The monitoring's counter cards; a card with files opens their table. */
export function MonitorStats({ stats, mode, onSelectMode }: MonitorStatsProps) {
  const { t } = useTranslation();
  return (
    <div className="grid grid-cols-2 gap-3 sm:grid-cols-3 lg:grid-cols-5">
      {COUNTER_CARDS.map((card) => {
        const value = card.value(stats);
        const bytes = card.bytes(stats);
        const live = value > 0;
        return (
          <div
            key={card.mode}
            role="button"
            tabIndex={live ? 0 : -1}
            aria-disabled={!live}
            aria-pressed={mode === card.mode}
            title={t(card.tooltip)}
            onClick={() => live && onSelectMode(card.mode)}
            onKeyDown={(e) => {
              if (live && e.key === 'Enter') onSelectMode(card.mode);
            }}
            className={cn(
              'relative rounded-lg border bg-card p-4 shadow-sm transition-shadow',
              live ? 'cursor-pointer hover:shadow-md' : 'cursor-default',
              mode === card.mode && 'ring-2 ring-brand',
            )}
          >
            <p className="text-xs font-medium uppercase tracking-wide text-muted-foreground">{t(card.label)}</p>
            <p className="mt-1 text-2xl font-semibold tabular-nums">{formatNumber(value)}</p>
            {bytes > 0 && <span className="absolute bottom-2 right-3 text-xs text-muted-foreground">{formatFileSize(bytes)}</span>}
          </div>
        );
      })}
    </div>
  );
}
