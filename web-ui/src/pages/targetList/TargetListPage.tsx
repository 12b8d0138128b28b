import { type QueryClient, useQuery } from '@tanstack/react-query';
import { LoaderCircle, Plus, RefreshCw } from 'lucide-react';
import { useState, type ComponentType } from 'react';
import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router-dom';
import { toast } from 'sonner';
import type { DataTableError, PaginationMeta } from '@/components/DataTable';
import { Button } from '@/components/ui/Button';
import { Tabs, TabsList, TabsTrigger } from '@/components/ui/Tabs';
import i18n from '@/i18n';
import { tKey } from '@/i18n/keys';
import { canAccessTarget, getAccessDeniedReason, type TargetAccessFlags } from '@/lib/targetAccess';
import { cn } from '@/lib/utils';
import type { ApiPaginatedResponse } from '@/types/target';

export interface Paging {
  page: number;
  perPage: number;
}

export type PaginatedReply<E> = ApiPaginatedResponse<E>;

export interface TargetTableProps<E> {
  data: E[];
  loading: boolean;
  error: DataTableError | null;
  pagination: Partial<PaginationMeta> | null;
  onPageChange: (page: number) => void;
  onPerPageChange: (perPage: number) => void;
  onRowClick: (entity: E) => void;
  onConfigureFolder: (entity: E) => void;
}

export interface TargetListPageConfig<E extends TargetAccessFlags, T1 extends string, T2 extends string, F> {
  title: string;
  tabs: { tab1: T1; tab1Label: string; tab2: T2; tab2Label: string; defaultTab: T1 | T2 };
  fetchTab1: (paging: Paging, filters: F, signal: AbortSignal) => Promise<PaginatedReply<E>>;
  fetchTab2: (paging: Paging, filters: F, signal: AbortSignal) => Promise<PaginatedReply<E>>;
  queryKeys: { tab1: readonly string[]; tab2: readonly string[] };
  initialFilters: F;
  getDetailRoute: (entity: E) => string;
  FilterBar: ComponentType<{ filters: F; onFilterChange: (filters: F) => void }>;
  Table: ComponentType<TargetTableProps<E>>;
  onCreateNew?: () => void;
  createLabel?: string;
  isCreating?: boolean;
}

export const FIRST_PAGE: Paging = { page: 1, perPage: 24 };

/**
 * Loaded pages stay valid for the life of the interface: only the refresh button, a creation or
 * a clone loads them again.
 */
export const TARGET_LIST_QUERY_OPTIONS = {
  staleTime: Infinity,
  gcTime: Infinity,
  refetchOnMount: false,
  refetchOnReconnect: false,
  refetchOnWindowFocus: false,
} as const;

// i18n-dynamic: the title, tab and create labels are keys
export function TargetListPage<E extends TargetAccessFlags, T1 extends string, T2 extends string, F>(props: TargetListPageConfig<E, T1, T2, F>) {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const { tabs, FilterBar, Table } = props;
  const [tab, setTab] = useState<T1 | T2>(tabs.defaultTab);
  const [paging, setPaging] = useState<Paging>(FIRST_PAGE);
  const [filters, setFilters] = useState<F>(props.initialFilters);

  const first = tab === tabs.tab1;
  const tab1 = useQuery({
    queryKey: [...props.queryKeys.tab1, paging, filters],
    queryFn: ({ signal }) => props.fetchTab1(paging, filters, signal),
    enabled: first,
    ...TARGET_LIST_QUERY_OPTIONS,
  });
  const tab2 = useQuery({
    queryKey: [...props.queryKeys.tab2, paging, filters],
    queryFn: ({ signal }) => props.fetchTab2(paging, filters, signal),
    enabled: !first,
    ...TARGET_LIST_QUERY_OPTIONS,
  });
  const active = first ? tab1 : tab2;
  const busy = tab1.isFetching || tab2.isFetching;

  const open = (entity: E) => {
    if (!openAllowed(entity)) return;
    navigate(props.getDetailRoute(entity));
  };

  const changeTab = (value: string) => {
    setTab(value as T1 | T2);
    setPaging((p) => ({ ...p, page: 1 }));
  };
  const createLabel = props.createLabel ?? tKey('Criar');

  return (
    <div className="space-y-4 p-6">
      <div className="flex flex-wrap items-center justify-between gap-4">
        <div className="flex flex-wrap items-center gap-4">
          <h1 className="text-2xl font-semibold text-foreground">{t(props.title)}</h1>
          <Tabs value={tab} onValueChange={changeTab}>
            <TabsList>
              <TabsTrigger value={tabs.tab1}>{t(tabs.tab1Label)}</TabsTrigger>
              <TabsTrigger value={tabs.tab2}>{t(tabs.tab2Label)}</TabsTrigger>
            </TabsList>
          </Tabs>
        </div>
        <div className="flex items-center gap-2">
          {props.onCreateNew && (
            <Button size="sm" onClick={props.onCreateNew} disabled={busy || props.isCreating} title={t(props.createLabel ?? 'Criar novo')}>
              {props.isCreating ? <LoaderCircle className="animate-spin" aria-hidden /> : <Plus aria-hidden />}
              {t(createLabel)}
            </Button>
          )}
          <Button
            variant="outline"
            size="icon"
            className="h-9 w-9"
            disabled={busy}
            title={t('Atualizar lista')}
            aria-label={t('Atualizar lista')}
            onClick={() => void active.refetch()}
          >
            <RefreshCw className={cn(busy && 'animate-spin')} aria-hidden />
          </Button>
        </div>
      </div>
      <FilterBar
        filters={filters}
        onFilterChange={(next) => {
          setFilters(next);
          setPaging((p) => ({ ...p, page: 1 }));
        }}
      />
      <Table
        data={active.data?.data ?? []}
        loading={active.isPending && active.fetchStatus !== 'idle'}
        error={active.isError ? (active.error as DataTableError) : null}
        pagination={active.data?.meta ?? null}
        onPageChange={(page) => setPaging((p) => ({ ...p, page }))}
        onPerPageChange={(perPage) => setPaging({ page: 1, perPage })}
        onRowClick={open}
        onConfigureFolder={open}
      />
    </div>
  );
}

/** The access rule at the way into a target: a denied one only gets the toast. */
export function openAllowed(target: TargetAccessFlags): boolean {
  if (canAccessTarget(target)) return true;
  toast.error(i18n.t('Acesso bloqueado'), {
    description: getAccessDeniedReason(target) ?? i18n.t('Você não tem permissão para acessar este destino.'),
    duration: 6000,
  });
  return false;
}

/** Every list query of a kind ("albums" or "eventos") is loaded again. */
export function invalidateTargetLists(queryClient: QueryClient, kind: 'albums' | 'eventos') {
  return queryClient.invalidateQueries({ queryKey: [kind] });
}
