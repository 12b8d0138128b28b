import { Unplug } from 'lucide-react';
import { useSyncExternalStore } from 'react';
import { useTranslation } from 'react-i18next';
import { isSecretRefused, onSecretRefused } from '@/lib/shell/bridge';

/**
 * A page whose bridge secret the program refuses (a tab left open across a restart, or opened
 * without the printed address) can do nothing: it says so and where to go, instead of offering a
 * sign-in that would fail.
 */
export function BridgeSecretRefused() {
  const { t } = useTranslation();
  const refused = useSyncExternalStore(onSecretRefused, isSecretRefused, () => false);
  if (!refused) return null;
  return (
    <div
      role="alertdialog"
      aria-labelledby="bridge-refused-title"
      className="fixed inset-0 z-[100] flex items-center justify-center bg-background/95 p-6"
      data-testid="bridge-secret-refused"
    >
      <div className="max-w-lg rounded-lg border bg-card p-6 text-card-foreground shadow-lg">
        <div className="mb-3 flex items-center gap-3">
          <Unplug className="h-6 w-6 text-destructive" aria-hidden />
          <h1 id="bridge-refused-title" className="text-lg font-semibold">
            {t('Esta página perdeu a ligação com o aplicativo')}
          </h1>
        </div>
        <p className="mb-2 text-sm">
          {t('O aplicativo foi reiniciado ou este endereço é de outra execução, e ele não aceita mais esta página.')}
        </p>
        <p className="text-sm font-medium">
          {t('Abra o endereço novo que o aplicativo mostrou no terminal (ele vale uma vez) e feche esta aba.')}
        </p>
      </div>
    </div>
  );
}
