import * as DropdownMenu from '@radix-ui/react-dropdown-menu';
import { Check, ChevronDown } from 'lucide-react';
import { useMemo, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { persistLocale } from '@/i18n';
import type { SupportedLocale } from '@/i18n/storage';
import { canDrawFlagEmoji } from '@/lib/emojiSupport';
import { cn } from '@/lib/utils';

export const LANGUAGE_OPTIONS: { code: SupportedLocale; flag: string; label: string }[] = [
  { code: 'pt', flag: '🇧🇷', label: 'Português (Brasil)' },
  { code: 'en', flag: '🇺🇸', label: 'English' },
  { code: 'es', flag: '🇪🇸', label: 'Español' },
  { code: 'fr', flag: '🇫🇷', label: 'Français' },
  { code: 'it', flag: '🇮🇹', label: 'Italiano' },
];

export function LanguageSwitcher({ variant = 'compact' }: { variant?: 'compact' | 'labeled' }) {
  const { t, i18n } = useTranslation();
  const [changing, setChanging] = useState(false);
  const code = (i18n.language ?? 'pt').split('-')[0];
  const current = LANGUAGE_OPTIONS.find((o) => o.code === code) ?? LANGUAGE_OPTIONS[0];
  const flags = useMemo(canDrawFlagEmoji, []);

  const choose = async (next: SupportedLocale) => {
    if (changing || next === current.code) return;
    setChanging(true);
    try {
      await persistLocale(next);
    } finally {
      setChanging(false);
    }
  };

  return (
    <DropdownMenu.Root>
      <DropdownMenu.Trigger
        aria-label={t('Alterar idioma')}
        disabled={changing}
        className="inline-flex items-center gap-1.5 rounded-md border border-input bg-background px-2.5 py-1.5 text-sm shadow-sm hover:bg-accent disabled:opacity-50"
      >
        {flags ? <span aria-hidden>{current.flag}</span> : null}
        {variant === 'labeled' || !flags ? <span className="font-medium">{current.code.toUpperCase()}</span> : null}
        <ChevronDown className="h-3.5 w-3.5 opacity-60" aria-hidden />
      </DropdownMenu.Trigger>
      <DropdownMenu.Portal>
        <DropdownMenu.Content align="end" sideOffset={6} className="z-50 min-w-[12rem] rounded-md border bg-popover p-1 shadow-md">
          {LANGUAGE_OPTIONS.map((option) => {
            const active = option.code === current.code;
            return (
              <DropdownMenu.Item
                key={option.code}
                onSelect={() => void choose(option.code)}
                className={cn(
                  'flex cursor-pointer select-none items-center gap-2 rounded-sm px-2 py-1.5 text-sm outline-none data-[highlighted]:bg-accent',
                  active && 'font-medium text-brand-strong',
                )}
              >
                {flags ? (
                  <span aria-hidden>{option.flag}</span>
                ) : (
                  <span aria-hidden className="w-6 text-xs font-semibold text-muted-foreground">{option.code.toUpperCase()}</span>
                )}
                <span className="flex-1">{option.label}</span>
                {active ? <Check className="h-4 w-4" aria-hidden /> : null}
              </DropdownMenu.Item>
            );
          })}
        </DropdownMenu.Content>
      </DropdownMenu.Portal>
    </DropdownMenu.Root>
  );
}
