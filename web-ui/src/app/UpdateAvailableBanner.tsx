import { Download, X } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { Button } from '@/components/ui/Button';
import { useVersionStore } from '@/store/versionStore';
import { openStoreUrl } from './UpdateRequiredModal';

export function UpdateAvailableBanner() {
  const { t } = useTranslation();
  const info = useVersionStore((s) => s.versionInfo);
  const dismissed = useVersionStore((s) => s.dismissedUpdateBanner);
  const dismiss = useVersionStore((s) => s.dismissUpdateBanner);
  if (!info || !info.update_available || info.update_required || dismissed) return null;
  return (
    <div className="flex items-center gap-3 bg-brand px-4 py-2 text-sm text-brand-ink" role="status">
      <Download className="h-4 w-4 shrink-0" aria-hidden />
      <span className="font-medium">{t('Nova versão disponível: {{version}}', { version: info.recommended_version })}</span>
      <span className="min-w-0 flex-1 truncate opacity-90">{t('Atualize para obter as últimas melhorias e correções')}</span>
      {info.store_url ? (
        <Button size="sm" variant="secondary" onClick={() => openStoreUrl(info.store_url!)}>
          {t('Atualizar')}
        </Button>
      ) : null}
      <button type="button" onClick={dismiss} className="rounded p-1 hover:bg-white/20">
        <X className="h-4 w-4" aria-hidden />
        <span className="sr-only">{t('Dispensar')}</span>
      </button>
    </div>
  );
}
