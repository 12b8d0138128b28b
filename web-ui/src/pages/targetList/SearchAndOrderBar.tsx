import { useEffect, useRef, useState, type ReactNode } from 'react';
import { SearchInput, SelectInput, type Option } from '@/components/PageDataView';
import type { TargetFilters } from '@/types/target';
import { tKey } from '@/i18n/keys';

export const SEARCH_DEBOUNCE_MS = 500;

export const ORDER_OPTIONS: Option[] = [
  { value: 'data_desc', label: tKey('Mais recentes') },
  { value: 'data_asc', label: tKey('Mais antigos') },
  { value: 'titulo_asc', label: tKey('Título (A-Z)') },
  { value: 'titulo_desc', label: tKey('Título (Z-A)') },
];

export interface SearchAndOrderFilters {
  search?: string;
  order?: string;
}

export interface SearchAndOrderBarProps {
  filters: SearchAndOrderFilters;
  onSearchChange: (search: string) => void;
  onOrderChange: (order: string) => void;
  searchPlaceholder: string;
  orderOptions?: Option[];
  children?: ReactNode;
}

/** Search and order of a target list; a typing burst becomes one search after a quiet 500 ms. */
export function SearchAndOrderBar({
  filters,
  onSearchChange,
  onOrderChange,
  searchPlaceholder,
  orderOptions = ORDER_OPTIONS,
  children,
}: SearchAndOrderBarProps) {
  const [text, setText] = useState(filters.search ?? '');
  const current = useRef(filters.search ?? '');
  current.current = filters.search ?? '';
  const first = useRef(true);
  // The latest callback, so a parent re-render does not restart the quiet period.
  const notify = useRef(onSearchChange);
  notify.current = onSearchChange;

  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    const timer = setTimeout(() => {
      if (text !== current.current) notify.current(text);
    }, SEARCH_DEBOUNCE_MS);
    return () => clearTimeout(timer);
  }, [text]);

  const label = /álbum|album/i.test(searchPlaceholder) ? tKey('Buscar por álbum') : tKey('Buscar por evento');
  return (
    <div className="grid gap-4 sm:grid-cols-2 lg:grid-cols-4">
      {children}
      <SearchInput label={label} placeholder={searchPlaceholder} value={text} onChange={setText} />
      <SelectInput
        label="Ordenar por"
        value={filters.order ?? orderOptions[0]?.value ?? ''}
        options={orderOptions}
        onChange={onOrderChange}
      />
    </div>
  );
}

export type AlbumListFilters = Pick<TargetFilters, 'search' | 'order' | 'tipo' | 'status'>;
export type EventoListFilters = Pick<TargetFilters, 'search' | 'order'>;

const TIPO_OPTIONS: Option[] = [
  { value: '', label: tKey('Todos') },
  { value: 'publico', label: tKey('Público') },
  { value: 'eventos', label: tKey('Eventos') },
  { value: 'privado', label: tKey('Privado') },
];
const STATUS_OPTIONS: Option[] = [
  { value: '', label: tKey('Todos') },
  { value: '1', label: tKey('Online') },
  { value: '0', label: tKey('Offline') },
];

interface FilterBarProps<F> {
  filters: F;
  onFilterChange: (filters: F) => void;
}

function without<F extends object>(filters: F, key: keyof F, value: string): F {
  const next = { ...filters };
  if (value) (next as Record<string, unknown>)[key as string] = value;
  else delete next[key];
  return next;
}

export function AlbumFilterBar({ filters, onFilterChange }: FilterBarProps<AlbumListFilters>) {
  return (
    <SearchAndOrderBar
      filters={filters}
      searchPlaceholder={tKey('Busque pelo título do álbum')}
      onSearchChange={(search) => onFilterChange(without(filters, 'search', search))}
      onOrderChange={(order) => onFilterChange({ ...filters, order: order as TargetFilters['order'] })}
    >
      <SelectInput label="Tipo do álbum" value={filters.tipo ?? ''} options={TIPO_OPTIONS} onChange={(v) => onFilterChange(without(filters, 'tipo', v))} />
      <SelectInput label="Status" value={filters.status ?? ''} options={STATUS_OPTIONS} onChange={(v) => onFilterChange(without(filters, 'status', v))} />
    </SearchAndOrderBar>
  );
}

export function EventoFilterBar({ filters, onFilterChange }: FilterBarProps<EventoListFilters>) {
  return (
    <SearchAndOrderBar
      filters={filters}
      searchPlaceholder={tKey('Busque pelo título do evento')}
      onSearchChange={(search) => onFilterChange(without(filters, 'search', search))}
      onOrderChange={(order) => onFilterChange({ ...filters, order: order as TargetFilters['order'] })}
    />
  );
}
