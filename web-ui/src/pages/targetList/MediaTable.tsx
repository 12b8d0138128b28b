import { formatDistanceToNow } from 'date-fns';
import { ExternalLink, Lock, MoreVertical } from 'lucide-react';
import { useEffect, useRef, useState, type MouseEvent, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { DataTable, type DataTableColumn } from '@/components/DataTable';
import { Button } from '@/components/ui/Button';
import { getDateFormatLocale, getDateLocaleTag } from '@/i18n/dateLocales';
import { tKey } from '@/i18n/keys';
import { formatNumber } from '@/i18n/numbers';
import { safeParseDate } from '@/lib/date';
import { formatAlbumStatus } from '@/pages/targetList/albumStatus';
import { canAccessTarget, getAccessDeniedReason, type TargetAccessFlags } from '@/lib/targetAccess';
import { cn } from '@/lib/utils';
import type { TargetEntity, TargetType } from '@/types/target';
import { PastaLocalCell } from './PastaLocalCell';
import type { TargetTableProps } from './TargetListPage';

export interface MediaTableConfig {
  titleLabel: string;
  emptyMessage: string;
  targetType: TargetType;
}

const countText = (n: number | undefined) => (n === undefined ? '-' : formatNumber(n));

export type TargetCounts = Record<string, { discovered: number; uploaded: number }>;

export type ListTarget = TargetEntity &
  TargetAccessFlags & {
    capa?: string | null;
    local?: string | null;
    data_cadastro?: { default?: string | null } | null;
    data_inicio?: { default?: string | null } | null;
    status?: number | null;
    status_desc?: string | null;
  };

export interface MediaTableProps extends TargetTableProps<ListTarget> {
  config: MediaTableConfig;
  counts: TargetCounts;
  onClone: (target: ListTarget) => void;
  isCloning?: boolean;
}

const stop = (e: MouseEvent) => e.stopPropagation();

function DateCell({ value }: { value: string | null | undefined }) {
  const { i18n } = useTranslation();
  const date = safeParseDate(value);
  if (!date) return <span>-</span>;
  return (
    <div>
      <div>{date.toLocaleDateString(getDateLocaleTag(i18n.language))}</div>
      <div className="text-xs text-muted-foreground">
        {formatDistanceToNow(date, { addSuffix: true, locale: getDateFormatLocale(i18n.language) })}
      </div>
    </div>
  );
}

// i18n-dynamic: the label is a key
function RowMenu({ label, open, onToggle, onClose, children }: { label: string; open: boolean; onToggle: () => void; onClose: () => void; children: ReactNode }) {
  const { t } = useTranslation();
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    // A click outside only closes the menu: it is swallowed before it reaches a row.
    const outside = (e: globalThis.MouseEvent) => {
      if (box.current?.contains(e.target as Node)) return;
      e.stopPropagation();
      e.preventDefault();
      onClose();
    };
    document.addEventListener('click', outside, true);
    return () => document.removeEventListener('click', outside, true);
  }, [open, onClose]);
  return (
    <div ref={box} className="relative" onClick={stop}>
      <Button variant="ghost" size="icon" className="h-8 w-8" title={t(label)} aria-label={t(label)} aria-expanded={open} onClick={onToggle}>
        <MoreVertical aria-hidden />
      </Button>
      {open && (
        <div role="menu" className="absolute right-0 z-20 mt-1 min-w-40 rounded-md border bg-popover p-1 shadow-md">
          {children}
        </div>
      )}
    </div>
  );
}

export function MediaTable({ config, counts, onClone, isCloning = false, ...table }: MediaTableProps) {
  const { t } = useTranslation();
  const [menuFor, setMenuFor] = useState<string | null>(null);
  const album = config.targetType === 'album';
  const countOf = (target: ListTarget) => counts[`${config.targetType}:${target.id}`];

  const columns: DataTableColumn<ListTarget>[] = [
    {
      key: 'titulo',
      label: config.titleLabel,
      render: (target) => (
        <div className="flex items-center gap-3">
          {target.capa ? (
            <img src={target.capa} alt="" className="hidden h-12 w-12 shrink-0 rounded object-cover lg:block" />
          ) : (
            <div className="hidden h-12 w-12 shrink-0 items-center justify-center rounded bg-gray-200 text-center text-[10px] text-gray-500 lg:flex">
              {t('Sem foto')}
            </div>
          )}
          {/* The table sizes its columns by content: a bound width keeps a long title from pushing
              the other columns off screen (narrower, without the cover, in a small window), and its full text shows on hover. */}
          <div className="min-w-0 max-w-[9rem] lg:max-w-[26rem]">
            <div className="truncate font-medium" title={target.title ?? undefined}>
              {target.title}
            </div>
            {target.local && (
              <div className="truncate text-xs text-muted-foreground" title={target.local}>
                {target.local}
              </div>
            )}
          </div>
        </div>
      ),
    },
    {
      key: 'data',
      label: tKey('Data'),
      render: (target) => <DateCell value={(album ? target.data_cadastro : target.data_inicio)?.default} />,
    },
    {
      key: 'pasta_local',
      label: tKey('Pasta local'),
      render: (target) => (
        <PastaLocalCell
          targetType={config.targetType}
          targetId={target.id}
          targetHashId={target.id}
          targetTitle={target.title || 'Álbum Novo'}
          onConfigureClick={() => table.onConfigureFolder(target)}
        />
      ),
    },
    {
      key: 'arquivos_descobertos',
      label: tKey('Arquivos descobertos'),
      className: 'text-center',
      headerClassName: 'text-center',
      render: (target) => countText(countOf(target)?.discovered),
    },
    {
      key: 'arquivos_enviados',
      label: tKey('Arquivos enviados'),
      className: 'text-center',
      headerClassName: 'text-center',
      render: (target) => countText(countOf(target)?.uploaded),
    },
    {
      key: 'status',
      label: tKey('Status'),
      render: (target) => {
        const denied = !canAccessTarget(target);
        return (
          <div className="flex flex-col items-start gap-1">
            <span
              className={cn(
                'rounded-full px-2 py-0.5 text-xs font-medium',
                target.status === 1 ? 'bg-green-100 text-green-800' : 'bg-gray-100 text-gray-700',
              )}
            >
              {/* i18n-dynamic: the formatted status is a marked key or the service's own text */}
              {t(formatAlbumStatus(Number(target.status), target.status_desc ?? ''))}
            </span>
            {denied && (
              <span
                className="inline-flex items-center gap-1 rounded-full bg-red-100 px-2 py-0.5 text-xs font-medium text-red-800"
                title={getAccessDeniedReason(target) ?? t('Acesso bloqueado')}
              >
                <Lock className="h-3 w-3" aria-hidden />
                {t('Acesso bloqueado')}
              </span>
            )}
          </div>
        );
      },
    },
    {
      key: 'funcoes',
      label: tKey('Funções'),
      className: 'text-right',
      headerClassName: 'text-right',
      render: (target) => {
        const reason = getAccessDeniedReason(target);
        const open = () => table.onRowClick(target);
        return (
          <div className="flex justify-end gap-1" onClick={stop}>
            <Button
              variant="ghost"
              size="icon"
              className="h-8 w-8"
              title={reason ?? t('Ver detalhes')}
              aria-label={t('Ver detalhes')}
              disabled={Boolean(reason)}
              onClick={open}
            >
              <ExternalLink aria-hidden />
            </Button>
            <RowMenu
              label="Mais opções"
              open={menuFor === target.id}
              onToggle={() => setMenuFor((m) => (m === target.id ? null : target.id))}
              onClose={() => setMenuFor(null)}
            >
              <button
                type="button"
                role="menuitem"
                disabled={isCloning}
                className="w-full rounded px-2 py-1.5 text-left text-sm hover:bg-accent disabled:opacity-50"
                onClick={() => {
                  setMenuFor(null);
                  onClone(target);
                }}
              >
                {t(album ? 'Clonar Álbum' : 'Clonar Evento')}
              </button>
            </RowMenu>
          </div>
        );
      },
    },
  ];

  return (
    <DataTable
      data={table.data}
      columns={columns}
      loading={table.loading}
      error={table.error}
      pagination={table.pagination}
      onPageChange={table.onPageChange}
      onPerPageChange={table.onPerPageChange}
      onRowClick={table.onRowClick}
      emptyMessage={config.emptyMessage}
      keyExtractor={(target) => target.id}
      perPageOptions={[24, 50, 100]}
      rowClassName={(target) => (canAccessTarget(target) ? undefined : 'cursor-not-allowed opacity-60')}
    />
  );
}
