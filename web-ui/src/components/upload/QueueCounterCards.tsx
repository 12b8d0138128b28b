import { useTranslation } from 'react-i18next';
import { formatNumber } from '@/i18n/numbers';
import { isQueueStatusGroupSelected, type QueueStatusGroup } from '@/lib/queueStatusFilters';
import { COUNTER_CARDS, type QueueCounters } from '@/lib/uploadsQuery';
import { cn } from '@/lib/utils';
import { formatFileSize } from '@/lib/validationHelpers';

/** The six counters; a click filters by the card's group ("Total": no status). */
// i18n-dynamic: the card labels are keys, marked in COUNTER_CARDS
export function QueueCounterCards({
  counters,
  selectedStatus,
  onPick,
}: {
  counters: QueueCounters;
  selectedStatus: readonly string[];
  onPick: (group: QueueStatusGroup | null) => void;
}) {
  const { t } = useTranslation();
  return (
    <div className="grid grid-cols-2 gap-3 sm:grid-cols-3 lg:grid-cols-6">
      {COUNTER_CARDS.map((card) => {
        const ringed = card.group ? isQueueStatusGroupSelected(selectedStatus, card.group) : selectedStatus.length === 0;
        const size = counters[card.size];
        return (
          <button
            key={card.label}
            type="button"
            aria-pressed={ringed}
            onClick={() => onPick(card.group)}
            className={cn('relative rounded-lg border bg-card p-4 text-left shadow-sm', ringed && 'ring-2 ring-brand')}
          >
            <div className="text-xs uppercase text-muted-foreground">{t(card.label)}</div>
            <div className="text-2xl font-semibold">{formatNumber(counters[card.count])}</div>
            {size > 0 && <div className="absolute bottom-2 right-3 text-xs text-muted-foreground">{formatFileSize(size)}</div>}
          </button>
        );
      })}
    </div>
  );
}
