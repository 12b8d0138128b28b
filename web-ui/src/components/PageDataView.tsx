import { Funnel, LoaderCircle, RefreshCw, Search } from 'lucide-react';
import type { ReactNode } from 'react';
import { useId } from 'react';
import { useTranslation } from 'react-i18next';
import { Button } from '@/components/ui/Button';
import { cn } from '@/lib/utils';

// The pieces of the filterable data pages (queue, activity log, system log).

const fieldClass =
  'h-9 w-full rounded-md border border-input bg-background px-3 text-sm text-foreground ' +
  'focus:border-brand focus:outline-none focus:ring-2 focus:ring-brand/40';

const fieldLabelClass = 'mb-1 block text-xs font-medium uppercase tracking-wide text-muted-foreground';

export interface Option {
  value: string;
  label: string;
}

// i18n-dynamic: title and subtitle are keys
export function PageDataHeader({ title, subtitle, children }: { title: string; subtitle?: string; children?: ReactNode }) {
  const { t } = useTranslation();
  return (
    <header className="flex flex-wrap items-start justify-between gap-4">
      <div>
        <h1 className="text-2xl font-semibold text-foreground">{t(title)}</h1>
        {subtitle && <p className="mt-1 text-sm text-muted-foreground">{t(subtitle)}</p>}
      </div>
      {children && <div className="flex items-center gap-2">{children}</div>}
    </header>
  );
}

export function RefreshButton({ onClick, isLoading }: { onClick: () => void; isLoading: boolean }) {
  const { t } = useTranslation();
  return (
    <Button variant="outline" size="sm" onClick={onClick} disabled={isLoading}>
      <RefreshCw className={cn(isLoading && 'animate-spin')} aria-hidden />
      {t('Atualizar')}
    </Button>
  );
}

export function FilterToggleButton({ onClick, activeFiltersCount }: { onClick: () => void; activeFiltersCount: number }) {
  const { t } = useTranslation();
  return (
    <Button variant="outline" size="sm" onClick={onClick}>
      <Funnel aria-hidden />
      {t('Filtros')}
      {activeFiltersCount > 0 && (
        <span className="ml-1 rounded-full bg-brand px-1.5 text-xs font-semibold leading-5 text-brand-ink">{activeFiltersCount}</span>
      )}
    </Button>
  );
}

export function FilterPanel({ onApply, onClear, children }: { onApply: () => void; onClear: () => void; children?: ReactNode }) {
  const { t } = useTranslation();
  return (
    <section className="rounded-lg border bg-card p-4 shadow-sm">
      <div className="grid gap-4 sm:grid-cols-2 lg:grid-cols-4">{children}</div>
      <div className="mt-4 flex justify-end gap-2">
        <Button variant="ghost" size="sm" onClick={onClear}>
          {t('Limpar')}
        </Button>
        <Button size="sm" onClick={onApply} className="bg-brand text-brand-ink hover:bg-brand/90">
          {t('Aplicar Filtros')}
        </Button>
      </div>
    </section>
  );
}

// i18n-dynamic: label and placeholder are keys
export function SearchInput({
  value,
  onChange,
  placeholder,
  label,
}: {
  value: string;
  onChange: (value: string) => void;
  placeholder?: string;
  label: string;
}) {
  const { t } = useTranslation();
  const id = useId();
  return (
    <div>
      <label htmlFor={id} className={fieldLabelClass}>
        {t(label)}
      </label>
      <div className="relative">
        <Search className="pointer-events-none absolute left-3 top-1/2 h-4 w-4 -translate-y-1/2 text-muted-foreground" aria-hidden />
        <input
          id={id}
          type="search"
          value={value}
          placeholder={placeholder ? t(placeholder) : undefined}
          onChange={(e) => onChange(e.target.value)}
          className={cn(fieldClass, 'pl-9')}
        />
      </div>
    </div>
  );
}

// i18n-dynamic: the label and the option labels are keys
export function SelectInput({
  value,
  onChange,
  label,
  options,
}: {
  value: string;
  onChange: (value: string) => void;
  label: string;
  options: Option[];
}) {
  const { t } = useTranslation();
  const id = useId();
  return (
    <div>
      <label htmlFor={id} className={fieldLabelClass}>
        {t(label)}
      </label>
      <select id={id} value={value} onChange={(e) => onChange(e.target.value)} className={fieldClass}>
        {options.map((option) => (
          <option key={option.value} value={option.value}>
            {t(option.label)}
          </option>
        ))}
      </select>
    </div>
  );
}

// i18n-dynamic: the label is a key
export function DateRangeInput({
  dateFrom,
  dateTo,
  onDateFromChange,
  onDateToChange,
  label,
}: {
  dateFrom: string;
  dateTo: string;
  onDateFromChange: (value: string) => void;
  onDateToChange: (value: string) => void;
  label: string;
}) {
  const { t } = useTranslation();
  const name = t(label);
  return (
    <fieldset>
      <legend className={fieldLabelClass}>{name}</legend>
      <div className="flex gap-2">
        <input
          type="date"
          aria-label={`${name}: ${t('De')}`}
          value={dateFrom}
          onChange={(e) => onDateFromChange(e.target.value)}
          className={fieldClass}
        />
        <input
          type="date"
          aria-label={`${name}: ${t('Até')}`}
          value={dateTo}
          onChange={(e) => onDateToChange(e.target.value)}
          className={fieldClass}
        />
      </div>
    </fieldset>
  );
}

// i18n-dynamic: the label and the option labels are keys
export function RadioGroup({
  value,
  onChange,
  label,
  options,
}: {
  value: string;
  onChange: (value: string) => void;
  label: string;
  options: Option[];
}) {
  const { t } = useTranslation();
  const name = useId();
  return (
    <fieldset role="radiogroup" aria-label={t(label)}>
      <legend className={fieldLabelClass}>{t(label)}</legend>
      <div className="flex flex-wrap gap-x-4 gap-y-2">
        {options.map((option) => (
          <label key={option.value} className="flex cursor-pointer items-center gap-2 text-sm text-foreground">
            <input
              type="radio"
              name={name}
              value={option.value}
              checked={value === option.value}
              onChange={() => onChange(option.value)}
              className="h-4 w-4 accent-brand"
            />
            {t(option.label)}
          </label>
        ))}
      </div>
    </fieldset>
  );
}

// i18n-dynamic: the type is a key
export function ErrorMessage({ error, type }: { error: string; type: string }) {
  const { t } = useTranslation();
  return (
    <div role="alert" className="rounded-lg border border-red-200 bg-red-50 p-4 text-sm text-red-800">
      {t('Erro ao carregar {{type}}: {{error}}', { type: t(type), error })}
    </div>
  );
}

export function LoadingSpinner() {
  const { t } = useTranslation();
  return (
    <div role="status" aria-label={t('Carregando...')} className="flex justify-center py-12">
      <LoaderCircle className="h-8 w-8 animate-spin text-brand-strong" aria-hidden />
    </div>
  );
}

// i18n-dynamic: the message is a key
export function EmptyState({
  icon,
  message,
  hasFilters = false,
  onClearFilters,
}: {
  icon?: ReactNode;
  message: string;
  hasFilters?: boolean;
  onClearFilters?: () => void;
}) {
  const { t } = useTranslation();
  return (
    <div className="flex flex-col items-center justify-center gap-3 py-12 text-center text-muted-foreground">
      {icon && <div className="text-muted-foreground/70 [&_svg]:h-10 [&_svg]:w-10">{icon}</div>}
      <p>{t(message)}</p>
      {hasFilters && onClearFilters && (
        <Button variant="outline" size="sm" onClick={onClearFilters}>
          {t('Limpar Filtros')}
        </Button>
      )}
    </div>
  );
}
