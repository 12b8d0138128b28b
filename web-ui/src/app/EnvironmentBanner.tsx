import { useTranslation } from 'react-i18next';
import { API_URL, APP_ENVIRONMENT } from '@/config/app';
import { cn } from '@/lib/utils';

export function EnvironmentBanner({ environment = APP_ENVIRONMENT, apiUrl = API_URL }: { environment?: string; apiUrl?: string }) {
  const { t } = useTranslation();
  if (environment === 'production') return null;
  const label =
    environment === 'local'
      ? t('Ambiente Local')
      : environment === 'homologacao'
        ? t('Ambiente de Homologação')
        : t('Ambiente: {{env}}', { env: environment });
  const colour = environment === 'local' ? 'bg-blue-600/80' : environment === 'homologacao' ? 'bg-orange-500/80' : 'bg-yellow-400/80 text-black';
  return (
    <div
      data-environment={environment}
      className={cn('pointer-events-none fixed inset-x-0 bottom-0 z-30 flex items-center justify-center gap-2 py-0.5 text-xs text-white backdrop-blur-sm', colour)}
    >
      <span aria-hidden>🛠️</span>
      <span className="font-medium">{label}</span>
      <span aria-hidden>•</span>
      <span className="font-mono text-[11px]">{apiUrl}</span>
    </div>
  );
}
