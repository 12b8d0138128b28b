import { AlertTriangle, Loader2 } from 'lucide-react';
import { createContext, type ReactNode, useContext, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Navigate, useLocation, useNavigate } from 'react-router-dom';
import { toast } from 'sonner';
import { startSeams } from '@/app/startSeams';
import { Spinner } from '@/components/PageLoader';
import { Button } from '@/components/ui/Button';
import { getErrorMessage } from '@/lib/errorMessage';
import { logger } from '@/lib/logging';
import { ask } from '@/lib/shell';
import { useAuthStore } from '@/store/authStore';
import { openLogsFolder } from '@/services/systemService';
import { clearAllDataAndExit } from '@/store/dataCleanup';

/** True while the start's sign-in check runs. */
export const AuthCheckContext = createContext(false);

export const RESTORE_ATTEMPTS = 3;
export const restoreDelayMs = (failed: number) => Math.min(1000 * 2 ** (failed - 1), 5000);

interface Props {
  children: ReactNode;
  isDbReady: boolean;
  dbError: string | null;
  onRetryDbInit?: () => void;
}

/** Restores the user's monitorings, retrying twice (1 s, then 2 s); then the interface goes on. */
export async function restoreMonitorings(
  userId: string,
  wait: (ms: number) => Promise<void> = (ms) => new Promise((r) => setTimeout(r, ms)),
) {
  for (let attempt = 1; attempt <= RESTORE_ATTEMPTS; attempt++) {
    try {
      await startSeams.initializeMonitorStore(userId);
      return;
    } catch (e) {
      if (attempt === RESTORE_ATTEMPTS) {
        logger.error('[AuthGuard] monitoramentos não restaurados', { error: getErrorMessage(e, 'erro desconhecido') });
        return;
      }
      await wait(restoreDelayMs(attempt));
    }
  }
}

function RecoveryScreen({ dbError, onRetry }: { dbError: string; onRetry?: () => void }) {
  const { t } = useTranslation();
  const [showDetails, setShowDetails] = useState(false);
  const [resetting, setResetting] = useState(false);

  const openLogs = () =>
    openLogsFolder().catch((e) =>
      toast.error(t('Não foi possível abrir a pasta de logs: {{error}}', { error: getErrorMessage(e, 'erro desconhecido') })),
    );

  const reset = async () => {
    const confirmed = await ask(
      t(
        'Isso vai apagar todos os dados locais (fila, cache, logs) e fechar o app. Suas credenciais e configurações no Tovrel não são afetadas. Continuar?',
      ),
      { kind: 'warning' },
    ).catch(() => false);
    if (!confirmed) return;
    setResetting(true);
    try {
      await clearAllDataAndExit();
    } catch (e) {
      setResetting(false);
      toast.error(t('Falha ao resetar dados: {{error}}', { error: getErrorMessage(e, 'erro desconhecido') }));
    }
  };

  return (
    <main className="flex min-h-screen items-center justify-center bg-muted/40 p-6">
      <div className="w-full max-w-xl space-y-4 rounded-xl border bg-card p-6 shadow-sm">
        <div className="flex items-center gap-3">
          <AlertTriangle className="h-6 w-6 shrink-0 text-destructive" aria-hidden />
          <h1 className="text-lg font-semibold">{t('Não foi possível preparar o banco de dados')}</h1>
        </div>
        <p className="text-sm text-muted-foreground">
          {t(
            'O app tentou inicializar os dados locais e não conseguiu. Isso pode acontecer quando uma pasta do Windows está sincronizada com OneDrive, o antivírus está bloqueando o arquivo, ou há permissões insuficientes no perfil do usuário.',
          )}
        </p>
        <button type="button" className="text-sm font-medium text-brand-strong hover:underline" onClick={() => setShowDetails((v) => !v)}>
          {showDetails ? t('Ocultar detalhes técnicos') : t('Mostrar detalhes técnicos')}
        </button>
        {showDetails ? (
          <pre className="max-h-48 overflow-auto whitespace-pre-wrap rounded-md bg-muted p-3 text-xs">{dbError}</pre>
        ) : null}
        <div className="flex flex-wrap gap-2">
          <Button onClick={onRetry} disabled={resetting || !onRetry}>
            {t('Tentar novamente')}
          </Button>
          <Button variant="outline" onClick={() => void openLogs()} disabled={resetting}>
            {t('Abrir pasta de logs')}
          </Button>
          <Button variant="destructive" onClick={() => void reset()} disabled={resetting}>
            {resetting ? <Loader2 className="mr-2 h-4 w-4 animate-spin" aria-hidden /> : null}
            {resetting ? t('Resetando...') : t('Resetar dados locais')}
          </Button>
        </div>
        <p className="text-xs text-muted-foreground">
          {t('Se o problema persistir, envie o arquivo')} <code>app.log</code> {t('para o suporte.')}
        </p>
      </div>
    </main>
  );
}

export function AuthGuard({ children, isDbReady, dbError, onRetryDbInit }: Props) {
  const { t } = useTranslation();
  const location = useLocation();
  const navigate = useNavigate();
  const user = useAuthStore((s) => s.user);
  const isAuthenticated = useAuthStore((s) => s.isAuthenticated);
  const storeLoading = useAuthStore((s) => s.isLoading);
  const checking = useContext(AuthCheckContext);
  const isLoading = storeLoading || checking;
  // The user this guard restored the monitorings for: each sign-in of another one restores again.
  const restoredFor = useRef<string | null>(null);
  const ready = isAuthenticated && user !== null && !isLoading && isDbReady;
  const userId = user ? String(user.id) : null;

  useEffect(() => {
    if (!ready || userId === null) return;
    if (restoredFor.current !== userId) {
      restoredFor.current = userId;
      void restoreMonitorings(userId);
    }
    startSeams.handOverPendingFiles(location.pathname, navigate);
  }, [ready, userId, location.pathname, navigate]);

  if (isLoading) return <Spinner text={t('Carregando...')} />;
  if (!isAuthenticated || !user) return <Navigate to="/" replace state={{ from: location }} />;
  if (dbError) return <RecoveryScreen dbError={dbError} onRetry={onRetryDbInit} />;
  if (!isDbReady) return <Spinner text={t('Preparando banco de dados...')} />;
  return <>{children}</>;
}
