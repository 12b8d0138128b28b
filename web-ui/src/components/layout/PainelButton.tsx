import { ExternalLink } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import { Button } from '@/components/ui/Button';
import { getErrorMessage } from '@/lib/errorMessage';
import { cn } from '@/lib/utils';
import { useAuthStore } from '@/store/authStore';
import { openDashboardCheckin } from '@/services/systemService';

export function dashboardPath(albumId?: string, eventoId?: string): string {
  if (albumId) return `/albums/${albumId}`;
  if (eventoId) return `/events/${eventoId}`;
  return '/checkin';
}

interface Props {
  variant?: 'default' | 'outline' | 'ghost';
  albumId?: string;
  eventoId?: string;
  label?: string;
  /** Below 1024 px only the icon shows (the header at 800 px would push the avatar out). */
  compact?: boolean;
}

/** Opens the photographer's panel of the web service, signed in, in the system browser. */
// i18n-dynamic: a given label is a key
export function PainelButton({ variant = 'default', albumId, eventoId, label, compact = false }: Props) {
  const { t } = useTranslation();
  const isAuthenticated = useAuthStore((s) => s.isAuthenticated);
  if (!isAuthenticated) return null;
  const withId = Boolean(albumId || eventoId);

  const open = async () => {
    try {
      await openDashboardCheckin(dashboardPath(albumId, eventoId));
      toast.success(withId ? t('Aberto no dashboard!') : t('Painel aberto no navegador!'));
    } catch (e) {
      const text = getErrorMessage(e, '');
      toast.error(
        text.includes('Token não encontrado')
          ? t('Token não encontrado. Faça login novamente.')
          : t('Erro ao abrir painel do fotógrafo'),
      );
    }
  };

  const text = label ? t(label) : withId ? t('Ver no Dashboard') : t('Acessar Painel');
  return (
    <Button
      variant={variant}
      size="sm"
      onClick={() => void open()}
      aria-label={compact ? text : undefined}
      title={compact ? text : undefined}
      className={cn(variant === 'default' && 'bg-brand text-brand-ink hover:bg-[#1fb3dc]')}
    >
      <ExternalLink aria-hidden />
      {compact ? <span className="hidden lg:inline">{text}</span> : text}
    </Button>
  );
}
