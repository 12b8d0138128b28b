import { Loader2 } from 'lucide-react';
import { useTranslation } from 'react-i18next';

export function Spinner({ text }: { text: string }) {
  return (
    <div className="flex min-h-screen flex-col items-center justify-center gap-3 text-muted-foreground" role="status">
      <Loader2 className="h-8 w-8 animate-spin text-brand-strong" aria-hidden />
      <p>{text}</p>
    </div>
  );
}

export function PageLoader() {
  const { t } = useTranslation();
  return <Spinner text={t('Carregando aplicativo...')} />;
}
