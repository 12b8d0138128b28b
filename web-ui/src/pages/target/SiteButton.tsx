import { Globe } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import { Button } from '@/components/ui/Button';
import { DASHBOARD_URL, IS_PRODUCTION, SITE_URL } from '@/config/app';
import { useAuthStore } from '@/store/authStore';
import { openExternalUrl } from '@/services/systemService';

/** The album's public page: the maker's site in production builds, the build's dashboard else. */
export function albumSiteUrl(slug: string, production = IS_PRODUCTION, site = SITE_URL, dashboard = DASHBOARD_URL): string {
  const base = (production ? site : dashboard).replace(/\/+$/, '');
  return `${base}/album/${encodeURIComponent(slug)}`;
}

// i18n-dynamic: a given label is a key
export function SiteButton({ variant = 'outline', slug, label }: { variant?: 'default' | 'outline' | 'ghost'; slug: string; label?: string }) {
  const { t } = useTranslation();
  const signedIn = useAuthStore((s) => s.isAuthenticated && s.user !== null);
  if (!signedIn) return null;

  const open = async () => {
    try {
      await openExternalUrl(albumSiteUrl(slug));
      toast.success(t('Abrindo no site...'));
    } catch {
      toast.error(t('Erro ao abrir site'));
    }
  };

  return (
    <Button variant={variant} size="sm" onClick={() => void open()}>
      <Globe aria-hidden />
      {label ? t(label) : t('Ver no Site')}
    </Button>
  );
}
