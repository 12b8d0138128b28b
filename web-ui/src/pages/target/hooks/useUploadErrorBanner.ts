import { useEffect, useState } from 'react';
import type { TFunction } from 'i18next';
import { toast } from 'sonner';
import { tKey } from '@/i18n/keys';

const OFFLINE_BANNER = tKey('Sem conexão com a internet. Verifique sua conexão e tente novamente.');

/** The upload tab's error banner, set when the connection drops or a file is refused. */
// i18n-dynamic: the offline banner is a key
export function useUploadErrorBanner(t: TFunction) {
  const [uploadError, setUploadError] = useState<string | null>(null);
  useEffect(() => {
    const online = () => toast.success(t('Conexão restaurada'));
    const offline = () => {
      setUploadError(t(OFFLINE_BANNER));
      toast.error(t('Sem conexão com a internet'), { description: t('Verifique sua conexão e tente novamente'), duration: 5000 });
    };
    const invalid = (event: Event) => {
      const message = (event as CustomEvent<{ message?: unknown }>).detail?.message;
      if (typeof message === 'string') setUploadError(message);
    };
    window.addEventListener('online', online);
    window.addEventListener('offline', offline);
    window.addEventListener('file-validation-error', invalid);
    return () => {
      window.removeEventListener('online', online);
      window.removeEventListener('offline', offline);
      window.removeEventListener('file-validation-error', invalid);
    };
  }, [t]);

  return [uploadError, setUploadError] as const;
}
