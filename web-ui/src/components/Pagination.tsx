import { useState, type KeyboardEvent, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { tKey } from '@/i18n/keys';
import { cn } from '@/lib/utils';

export type PageSlot = number | 'ellipsis';

/** The page numbers shown for a page among many: every page up to 7, else a window around it. */
export function pageWindow(current: number, last: number): PageSlot[] {
  const range = (from: number, to: number) => Array.from({ length: to - from + 1 }, (_, i) => from + i);
  if (last <= 7) return range(1, last);
  if (current <= 4) return [...range(1, 5), 'ellipsis', last];
  if (current >= last - 3) return [1, 'ellipsis', ...range(last - 4, last)];
  return [1, 'ellipsis', current - 1, current, current + 1, 'ellipsis', last];
}

const STEPS = {
  first: { symbol: '«', label: tKey('Primeira página') },
  previous: { symbol: '‹', label: tKey('Página anterior') },
  next: { symbol: '›', label: tKey('Próxima página') },
  last: { symbol: '»', label: tKey('Última página') },
} as const;

/** One of the four step buttons of a pager, named by its tooltip (i18n-dynamic: STEPS marks its labels). */
export function PagerStep({ step, disabled, onClick }: { step: keyof typeof STEPS; disabled: boolean; onClick: () => void }) {
  const { t } = useTranslation();
  const label = t(STEPS[step].label);
  return (
    <PagerButton title={label} ariaLabel={label} disabled={disabled} onClick={onClick}>
      {STEPS[step].symbol}
    </PagerButton>
  );
}

function PagerButton({
  children,
  title,
  ariaLabel,
  disabled = false,
  current = false,
  onClick,
}: {
  children: ReactNode;
  title?: string;
  ariaLabel?: string;
  disabled?: boolean;
  current?: boolean;
  onClick: () => void;
}) {
  return (
    <button
      type="button"
      title={title}
      aria-label={ariaLabel}
      aria-current={current ? 'page' : undefined}
      disabled={disabled}
      onClick={onClick}
      className={cn(
        'inline-flex h-8 min-w-8 items-center justify-center rounded-md border px-2 text-sm transition-colors',
        'focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-brand-strong disabled:cursor-not-allowed disabled:opacity-40',
        current ? 'border-brand bg-brand font-semibold text-brand-ink' : 'border-input bg-background hover:bg-muted',
      )}
    >
      {children}
    </button>
  );
}

export interface PaginationProps {
  currentPage: number;
  totalPages: number;
  total: number;
  perPage: number;
  onPageChange: (page: number) => void;
  className?: string;
}

export function Pagination({ currentPage, totalPages, total, perPage, onPageChange, className }: PaginationProps) {
  const { t } = useTranslation();
  const [jump, setJump] = useState('');
  if (totalPages <= 1) return null;

  const start = (currentPage - 1) * perPage + 1;
  const end = Math.min(currentPage * perPage, total);

  const tryJump = () => {
    const text = jump.trim();
    if (!/^\d+$/.test(text)) return;
    const page = Number(text);
    if (page < 1 || page > totalPages) return;
    onPageChange(page);
    setJump('');
  };
  const onJumpKey = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === 'Enter') {
      event.preventDefault();
      tryJump();
    }
  };

  return (
    <nav
      aria-label={t('Paginação')}
      className={cn('flex flex-wrap items-center justify-between gap-3 text-sm text-muted-foreground', className)}
    >
      <span>{t('Mostrando {{start}} a {{end}} de {{total}} resultados', { start, end, total })}</span>
      <div className="flex flex-wrap items-center gap-3">
        <label className="flex items-center gap-2">
          {t('Ir para:')}
          <input
            type="number"
            inputMode="numeric"
            min={1}
            max={totalPages}
            placeholder="#"
            value={jump}
            onChange={(e) => setJump(e.target.value)}
            onKeyDown={onJumpKey}
            onBlur={tryJump}
            className="h-8 w-16 rounded-md border border-input bg-background px-2 text-foreground focus:outline-none focus:ring-2 focus:ring-brand"
          />
        </label>
        <div className="flex items-center gap-1">
          <PagerStep step="first" disabled={currentPage <= 1} onClick={() => onPageChange(1)} />
          <PagerStep step="previous" disabled={currentPage <= 1} onClick={() => onPageChange(Math.max(1, currentPage - 1))} />
          {pageWindow(currentPage, totalPages).map((slot, i) =>
            slot === 'ellipsis' ? (
              <span key={`gap-${i}`} className="px-1" aria-hidden>
                ...
              </span>
            ) : (
              <PagerButton key={slot} current={slot === currentPage} onClick={() => onPageChange(slot)}>
                {slot}
              </PagerButton>
            ),
          )}
          <PagerStep
            step="next"
            disabled={currentPage >= totalPages}
            onClick={() => onPageChange(Math.min(totalPages, currentPage + 1))}
          />
          <PagerStep step="last" disabled={currentPage >= totalPages} onClick={() => onPageChange(totalPages)} />
        </div>
      </div>
    </nav>
  );
}
