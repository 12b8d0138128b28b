import * as DropdownMenu from '@radix-ui/react-dropdown-menu';
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router-dom';
import { tKey } from '@/i18n/keys';
import { cn } from '@/lib/utils';
import type { UserEntity } from '@/services/authService';
import { useAuthStore } from '@/store/authStore';

const SIZES = { sm: 32, md: 40, lg: 48 } as const;

/** The record's own initials, else first and last word of the full name, "??" without one. */
export function userInitials(user: Pick<UserEntity, 'initials' | 'nome'> & { nome_completo?: string | null }): string {
  if (user.initials) return user.initials;
  const words = (user.nome_completo || user.nome || '').trim().split(/\s+/).filter(Boolean);
  if (words.length === 0) return '??';
  if (words.length === 1) return words[0].slice(0, 2).toUpperCase();
  return (words[0][0] + words[words.length - 1][0]).toUpperCase();
}

type ImageFields = { avatar?: string | null; img?: string | null; foto?: string | null };
const imageOf = (user: ImageFields) => user.avatar || user.img || user.foto || null;

const MENU: { label: string; to: string }[] = [
  { label: tKey('Fila'), to: '/queue' },
  { label: tKey('Monitoramentos'), to: '/monitor' },
  { label: tKey('Logs'), to: '/logs' },
  { label: tKey('Configurações'), to: '/settings' },
];

export function UserAvatar({ size = 'md', showName = true }: { size?: keyof typeof SIZES; showName?: boolean }) {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const user = useAuthStore((s) => s.user) as (UserEntity & ImageFields & { nome_completo?: string | null }) | null;
  const logout = useAuthStore((s) => s.logout);
  const [brokenImage, setBrokenImage] = useState<string | null>(null);
  if (!user) return null;

  const px = SIZES[size];
  const image = imageOf(user);
  const name = user.nome_completo || user.nome;
  const itemClass =
    'flex cursor-pointer select-none items-center rounded-sm px-2 py-1.5 text-sm outline-none data-[highlighted]:bg-accent';

  return (
    <div className="flex items-center gap-3">
      {showName ? (
        <div className="hidden text-right leading-tight sm:block">
          <div className="text-sm font-medium text-foreground">{name}</div>
          {user.email ? <div className="text-xs text-muted-foreground">{user.email}</div> : null}
        </div>
      ) : null}
      <DropdownMenu.Root>
        <DropdownMenu.Trigger
          aria-label={t('Menu do usuário')}
          className="flex shrink-0 items-center justify-center overflow-hidden rounded-full bg-brand/15 font-semibold text-brand-strong outline-none ring-offset-2 focus-visible:ring-2 focus-visible:ring-brand-strong"
          style={{ width: px, height: px, fontSize: px * 0.38 }}
        >
          {image && brokenImage !== image ? (
            <img src={image} alt="" className="h-full w-full object-cover" onError={() => setBrokenImage(image)} />
          ) : (
            <span>{userInitials(user)}</span>
          )}
        </DropdownMenu.Trigger>
        <DropdownMenu.Portal>
          <DropdownMenu.Content align="end" sideOffset={8} className="z-50 min-w-[11rem] rounded-md border bg-popover p-1 shadow-md">
            {MENU.map((entry) => (
              <DropdownMenu.Item key={entry.to} className={itemClass} onSelect={() => navigate(entry.to)}>
                {t(entry.label) /* i18n-dynamic: MENU marks its labels */}
              </DropdownMenu.Item>
            ))}
            <DropdownMenu.Separator className="my-1 h-px bg-border" />
            <DropdownMenu.Item
              className={cn(itemClass, 'text-destructive')}
              onSelect={() => void logout().finally(() => navigate('/'))}
            >
              {/* the account's sign-out, not the program's quit: its own entry, "Sair" in Portuguese */}
              {t('Sair', { context: 'conta' })}
            </DropdownMenu.Item>
          </DropdownMenu.Content>
        </DropdownMenu.Portal>
      </DropdownMenu.Root>
    </div>
  );
}
