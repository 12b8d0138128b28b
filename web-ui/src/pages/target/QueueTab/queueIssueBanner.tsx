import { AlertTriangle, WifiOff } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import { Button } from '@/components/ui/Button';
import i18n from '@/i18n';
import { tKey } from '@/i18n/keys';
import { getErrorMessage } from '@/lib/errorMessage';
import { clearAllDataAndExit } from '@/store/dataCleanup';

export const RECURRENT_ISSUE_THRESHOLD = 10;

// Only kinds the program can show to be local: an `unknown` failure is often the service's refusal.
export const LOCAL_ERROR_KINDS: readonly string[] = [
  'macos_permission',
  'operation_not_permitted',
  'permission_denied',
  'local_file_missing',
];

export interface RecurrentQueueIssue {
  kind: 'network' | 'local';
  count: number;
}

/** A failure that recurs among the rows on screen; network failures come first. */
export function getRecurrentQueueIssue(rows: readonly { status: string; error_kind?: string | null }[]): RecurrentQueueIssue | null {
  const failed = rows.filter((r) => r.status === 'failed');
  const network = failed.filter((r) => r.error_kind === 'network').length;
  if (network >= RECURRENT_ISSUE_THRESHOLD) return { kind: 'network', count: network };
  const local = failed.filter((r) => r.error_kind != null && LOCAL_ERROR_KINDS.includes(r.error_kind)).length;
  if (local >= RECURRENT_ISSUE_THRESHOLD) return { kind: 'local', count: local };
  return null;
}

const RESET_QUESTION = tKey(
  'Isso vai apagar todos os dados locais (fila, cache, logs) e fechar o app. Suas credenciais e configurações no Tovrel não são afetadas. Continuar?',
);

async function resetLocalData(confirm: (message: string) => boolean) {
  // i18n-dynamic: RESET_QUESTION is marked above
  if (!confirm(i18n.t(RESET_QUESTION))) return;
  try {
    await clearAllDataAndExit();
  } catch (e) {
    console.error('[QueueTab] falha ao resetar dados locais:', e);
    const text = getErrorMessage(e, '');
    toast.error(text ? i18n.t(text, { defaultValue: text }) : i18n.t('Falha ao resetar dados: {{error}}', { error: '' }));
  }
}

export function QueueIssueBanner({
  issue,
  confirm = (message) => window.confirm(message),
}: {
  issue: RecurrentQueueIssue;
  confirm?: (message: string) => boolean;
}) {
  const { t } = useTranslation();
  if (issue.kind === 'network') {
    return (
      <div role="status" className="flex gap-3 rounded-lg border border-amber-300 bg-amber-50 p-4 text-amber-900">
        <WifiOff className="mt-0.5 h-5 w-5 shrink-0" aria-hidden />
        <div>
          <p className="font-semibold">{t('Sua conexão com a internet está instável')}</p>
          <p className="text-sm">
            {t('{{count}} uploads falharam por conexão. Verifique a internet; a fila continuará tentando os próximos arquivos.', {
              count: issue.count,
            })}
          </p>
        </div>
      </div>
    );
  }
  return (
    <div role="alert" className="flex flex-wrap items-start gap-3 rounded-lg border border-red-300 bg-red-50 p-4 text-red-900">
      <AlertTriangle className="mt-0.5 h-5 w-5 shrink-0" aria-hidden />
      <div className="min-w-0 flex-1">
        <p className="font-semibold">{t('O uploader está encontrando erros locais recorrentes')}</p>
        <p className="text-sm">
          {t(
            '{{count}} uploads falharam por permissões ou outro problema local. Resetar os dados locais pode recuperar monitoramentos que ficaram inconsistentes.',
            { count: issue.count },
          )}
        </p>
      </div>
      <Button size="sm" variant="destructive" onClick={() => void resetLocalData(confirm)}>
        {t('Resetar dados locais')}
      </Button>
    </div>
  );
}
