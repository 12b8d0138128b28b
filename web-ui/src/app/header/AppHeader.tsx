import { BarChart3, Bell, ListOrdered } from 'lucide-react';
import type { ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { useLocation, useNavigate } from 'react-router-dom';
import { LanguageSwitcher } from '@/components/LanguageSwitcher';
import { useSecretClick } from '@/app/header/useSecretClick';
import { useAllUploadsStats, useQueueStats } from '@/hooks/useStats';
import { cn } from '@/lib/utils';
import { useDevModeStore } from '@/store/devModeStore';
import { useNotificationStore } from '@/store/notificationStore';
import { Logo } from './Logo';
import { PainelButton } from '@/components/layout/PainelButton';
import { PauseNotice } from './PauseNotice';
import { UserAvatar } from './UserAvatar';

/** Clicks on the logo, within the window, that switch developer mode on. */
export const DEV_GESTURE_CLICKS = 7;
export const DEV_GESTURE_WINDOW_MS = 3000;
export const QUEUE_BADGE_POLL_MS = 5000;

export const queueBadgeText = (count: number) => (count > 9999 ? '9999+' : String(count));
export const unreadBadgeText = (count: number) => (count > 9 ? '9+' : String(count));

export function navActive(pathname: string) {
  return {
    albums: pathname.includes('/album') || pathname === '/albums',
    eventos: pathname.includes('/evento') || pathname === '/eventos',
  };
}

function NavLink({ active, onClick, children }: { active: boolean; onClick: () => void; children: ReactNode }) {
  return (
    <button
      type="button"
      onClick={onClick}
      aria-current={active ? 'page' : undefined}
      className={cn(
        'relative px-1 py-5 text-sm font-medium transition-colors',
        active ? 'text-brand-strong after:absolute after:inset-x-0 after:bottom-0 after:h-0.5 after:bg-brand' : 'text-muted-foreground hover:text-foreground',
      )}
    >
      {children}
    </button>
  );
}

function IconButton({
  label,
  active,
  onClick,
  badge,
  children,
  title,
}: {
  label: string;
  title: string;
  active: boolean;
  onClick: () => void;
  badge?: ReactNode;
  children: ReactNode;
}) {
  return (
    <button
      type="button"
      aria-label={label}
      title={title}
      onClick={onClick}
      className={cn(
        'relative inline-flex h-9 min-w-9 items-center justify-center rounded-md px-2 transition-colors [&_svg]:size-[18px]',
        active ? 'bg-brand text-brand-ink' : 'text-muted-foreground hover:bg-accent hover:text-foreground',
      )}
    >
      {children}
      {badge}
    </button>
  );
}

/** Pending uploads of every target: preparing and pending together, as the newest count of them. */
function useQueueCount(): number {
  const { data } = useQueueStats(null, QUEUE_BADGE_POLL_MS);
  const newest = useAllUploadsStats((s) => s.stats);
  return (newest ?? data).pending;
}

export function AppHeader() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const { pathname } = useLocation();
  const devMode = useDevModeStore((s) => s.isActive);
  const activateDevMode = useDevModeStore((s) => s.activate);
  const unread = useNotificationStore((s) => s.unreadCount);
  const queueCount = useQueueCount();
  const gesture = useSecretClick({ clicks: DEV_GESTURE_CLICKS, timeWindow: DEV_GESTURE_WINDOW_MS, onActivate: activateDevMode });
  const nav = navActive(pathname);

  return (
    <header className="sticky top-[var(--alert-bars-height,0px)] z-40 border-b bg-white">
      <div className="mx-auto flex max-w-[1280px] items-center gap-4 px-6 lg:gap-6">
        <button
          type="button"
          aria-label={t('Início')}
          className="shrink-0 py-2"
          onClick={() => {
            gesture.handleClick();
            navigate('/albums');
          }}
        >
          <Logo />
        </button>
        <nav className="flex min-w-0 flex-1 items-center justify-center gap-6 lg:gap-8">
          <NavLink active={nav.albums} onClick={() => navigate('/albums')}>
            {t('Álbuns')}
          </NavLink>
          <NavLink active={nav.eventos} onClick={() => navigate('/eventos')}>
            {t('Eventos')}
          </NavLink>
        </nav>
        <div className="flex shrink-0 items-center gap-2">
          {devMode ? (
            <>
              <IconButton
                label={t('Métricas de Performance')}
                title={t('Métricas de Performance')}
                active={pathname === '/metrics'}
                onClick={() => navigate('/metrics')}
              >
                <BarChart3 aria-hidden />
              </IconButton>
              <IconButton
                label={t('Notificações')}
                title={t('Notificações')}
                active={pathname === '/notifications'}
                onClick={() => navigate('/notifications')}
                badge={
                  unread > 0 ? (
                    <span className="absolute -right-1 -top-1 min-w-[18px] rounded-full bg-red-500 px-1 text-center text-[10px] font-bold leading-[18px] text-white">
                      {unreadBadgeText(unread)}
                    </span>
                  ) : null
                }
              >
                <Bell aria-hidden />
              </IconButton>
            </>
          ) : null}
          <PainelButton compact />
          {queueCount > 0 ? (
            <IconButton
              label={t('Fila {{count}}', { count: queueCount })}
              title={t('Fila')}
              active={pathname === '/queues'}
              onClick={() => navigate('/queues?status=pending')}
              badge={
                <span
                  className={cn(
                    'ml-1 rounded-full px-1.5 text-xs font-semibold leading-5',
                    pathname === '/queues' ? 'bg-white text-brand-strong' : 'bg-brand/15 text-brand-strong',
                  )}
                >
                  {queueBadgeText(queueCount)}
                </span>
              }
            >
              <ListOrdered aria-hidden />
            </IconButton>
          ) : null}
          <LanguageSwitcher variant="compact" />
          <UserAvatar size="md" showName />
        </div>
      </div>
      <PauseNotice />
    </header>
  );
}
