import { useMemo, useState } from 'react';
import type { Option } from '@/components/PageDataView';
import { useEventTypes } from '@/hooks/useEventTypes';
import { tKey } from '@/i18n/keys';
import { localDateToUtcEnd, localDateToUtcStart } from '@/lib/date';
import { cn } from '@/lib/utils';

// Badge colours of log levels; an unknown level looks like info.
const LEVEL_STYLE = {
  debug: 'bg-gray-100 text-gray-700 border-gray-200',
  info: 'bg-blue-100 text-blue-800 border-blue-200',
  warning: 'bg-yellow-100 text-yellow-800 border-yellow-200',
  error: 'bg-red-100 text-red-800 border-red-200',
} as const;

export type LevelStyle = keyof typeof LEVEL_STYLE;

export function levelBadgeClass(level: string | null | undefined): string {
  const key = (level ?? '').toLowerCase();
  return key in LEVEL_STYLE ? LEVEL_STYLE[key as LevelStyle] : LEVEL_STYLE.info;
}

/** The activity log's level filter: the option labels are dictionary keys. */
export const ACTIVITY_LEVEL_OPTIONS = [
  { value: '', label: tKey('Todos') },
  { value: 'debug', label: tKey('Debug') },
  { value: 'info', label: tKey('Info') },
  { value: 'warning', label: tKey('Warning') },
  { value: 'error', label: tKey('Error') },
];

/**
 * How many of the given filter keys the applied query sets. A level of 0 is a set filter, so
 * only absence and an empty text count as unset.
 */
export function countSetFilters(params: Record<string, unknown>, keys: readonly string[]): number {
  return keys.filter((key) => params[key] !== undefined && params[key] !== null && params[key] !== '').length;
}

/** The panel's filters for the query: an empty field stays as undefined, which leaves it out. */
export function replaceFilters<T extends Record<string, string | number | undefined>>(values: T): T {
  const out: Record<string, string | number | undefined> = {};
  for (const [key, value] of Object.entries(values)) {
    out[key] = typeof value === 'string' && value.trim() === '' ? undefined : typeof value === 'string' ? value.trim() : value;
  }
  return out as T;
}

/** A message with its second text after a blank line, as one tooltip. */
export function joinedTooltip(message: string, label: string, extra?: string | null): string {
  return extra ? `${message}\n\n${label} ${extra}` : message;
}

export function LevelBadge({ level }: { level: string }) {
  return (
    <span className={cn('inline-flex rounded-full border px-2 py-0.5 text-xs font-semibold', levelBadgeClass(level))}>
      {level.toUpperCase()}
    </span>
  );
}

/** A filter panel edited apart from the applied query: applying or clearing closes it. */
export interface FilterPanelState<P> {
  panel: P;
  setPanel: (change: (panel: P) => P) => void;
  open: boolean;
  toggle: () => void;
  apply: () => void;
  clear: () => void;
}

export function useFilterPanel<P>(empty: P, applyQuery: (panel: P) => void, clearQuery: () => void): FilterPanelState<P> {
  const [panel, setPanel] = useState<P>(empty);
  const [open, setOpen] = useState(false);
  return {
    panel,
    setPanel,
    open,
    toggle: () => setOpen((o) => !o),
    apply: () => {
      applyQuery(panel);
      setOpen(false);
    },
    clear: () => {
      setPanel(empty);
      clearQuery();
      setOpen(false);
    },
  };
}

/** "Todos" and every event type of the activity log, shown and sent as they are. */
export function useEventTypeOptions(): Option[] {
  const { data } = useEventTypes();
  return useMemo(() => [{ value: '', label: tKey('Todos') }, ...(data ?? []).map((type) => ({ value: type, label: type }))], [data]);
}

/** Local calendar days as the UTC bounds of their first and last second; none for an empty day. */
export function localDayBounds(from: string, to: string): { from?: string; to?: string } {
  return { from: from ? localDateToUtcStart(from) : undefined, to: to ? localDateToUtcEnd(to) : undefined };
}
