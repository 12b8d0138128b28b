import { AlertTriangle } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import {
  AlertDialog,
  AlertDialogContent,
  AlertDialogDescription,
  AlertDialogFooter,
  AlertDialogHeader,
  AlertDialogTitle,
} from '@/components/ui/AlertDialog';
import { Button } from '@/components/ui/Button';
import { logger } from '@/lib/logging';
import { useVersionStore } from '@/store/versionStore';
import { exitApp, openExternalUrl } from '@/services/systemService';

export function openStoreUrl(url: string): void {
  openExternalUrl(url).catch((e) => logger.error('[Version] Falha ao abrir a loja', { url, error: String(e) }));
}

/** Blocks the interface while the running version is no longer accepted; it cannot be closed. */
export function UpdateRequiredModal() {
  const { t } = useTranslation();
  const info = useVersionStore((s) => s.versionInfo);
  const open = info !== null && (info.update_required || info.force_update);
  if (!info || !open) return null;
  const notes = info.release_notes ? info.release_notes.split('\n').filter((line) => line.trim() !== '') : [];
  return (
    <AlertDialog open onOpenChange={() => {}}>
      <AlertDialogContent onEscapeKeyDown={(e) => e.preventDefault()} className="max-w-md">
        <AlertDialogHeader>
          <div className="flex items-center gap-3">
            <AlertTriangle className="h-6 w-6 text-destructive" aria-hidden />
            <AlertDialogTitle>{t('Atualização Obrigatória')}</AlertDialogTitle>
          </div>
          <AlertDialogDescription>
            {t('Sua versão do Tovrel Uploader está desatualizada e não é mais compatível com o sistema.')}
          </AlertDialogDescription>
        </AlertDialogHeader>
        {info.min_version ? (
          <div className="rounded-md bg-muted p-3 text-sm">
            <p>
              {t('Versão mínima:')} <strong>{info.min_version}</strong>
            </p>
            <p>
              {t('Versão recomendada:')} <strong>{info.recommended_version}</strong>
            </p>
          </div>
        ) : null}
        {notes.length > 0 ? (
          <div className="space-y-1 text-sm">
            <p className="font-medium">{t('Novidades:')}</p>
            {notes.map((line, i) => (
              <p key={i} className="text-muted-foreground">
                {line}
              </p>
            ))}
          </div>
        ) : null}
        <p className="text-sm">{t('Por favor, atualize o app para continuar usando o Tovrel Uploader.')}</p>
        <AlertDialogFooter>
          <Button variant="outline" onClick={() => void exitApp().catch(() => {})}>
            {t('Sair')}
          </Button>
          {info.store_url ? <Button onClick={() => openStoreUrl(info.store_url!)}>{t('Atualizar Agora')}</Button> : null}
        </AlertDialogFooter>
      </AlertDialogContent>
    </AlertDialog>
  );
}
