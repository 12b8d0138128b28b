import { Check, Copy } from 'lucide-react';
import { type ReactNode, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import { LevelBadge } from '@/components/logs/logView';
import { Button } from '@/components/ui/Button';
import { Dialog, DialogContent, DialogDescription, DialogHeader, DialogTitle } from '@/components/ui/Dialog';
import i18n from '@/i18n';
import { formatDatePTBR } from '@/lib/date';
import { getSystemLogLevelLabel, type SystemLogRecord } from '@/types/systemLogs';

export const COPIED_MARK_MS = 2000;

/** Metadata pretty-printed with two spaces; a text that is not JSON stays as it is. */
export function formatMetadata(raw: string): string {
  try {
    return JSON.stringify(JSON.parse(raw), null, 2);
  } catch {
    return raw;
  }
}

const shown = (value: string | number | null | undefined) => (value === null || value === undefined || value === '' ? '-' : String(value));

// i18n-dynamic: the label is a key
function CopyButton({ text, label }: { text: string | null | undefined; label: string }) {
  const { t } = useTranslation();
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout>>();
  useEffect(() => () => clearTimeout(timer.current), []);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(text ?? '');
    } catch (e) {
      console.error('[SystemLogs] falha ao copiar:', e);
      return;
    }
    toast.success(i18n.t('Copiado para a area de transferencia'));
    setCopied(true);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopied(false), COPIED_MARK_MS);
  };
  const Icon = copied ? Check : Copy;
  return (
    <Button variant="ghost" size="icon" className="h-6 w-6" aria-label={`${t('Copiar')} ${t(label)}`} title={t('Copiar')} onClick={() => void copy()}>
      <Icon className={copied ? 'h-3.5 w-3.5 text-green-600' : 'h-3.5 w-3.5'} aria-hidden />
    </Button>
  );
}

// i18n-dynamic: the label is a key
function Field({ label, value, copy, mono = false }: { label: string; value: string | number | null | undefined; copy?: boolean; mono?: boolean }) {
  const { t } = useTranslation();
  return (
    <div>
      <div className="flex items-center gap-1 text-xs font-medium uppercase tracking-wide text-muted-foreground">
        {t(label)}
        {copy && <CopyButton text={value == null ? '' : String(value)} label={label} />}
      </div>
      <div className={mono ? 'break-all font-mono text-sm' : 'break-words text-sm'}>{shown(value)}</div>
    </div>
  );
}

// i18n-dynamic: the label is a key
function Section({ label, copyText, children }: { label: string; copyText?: string | null; children: ReactNode }) {
  const { t } = useTranslation();
  return (
    <section className="space-y-1">
      <div className="flex items-center gap-1 text-xs font-medium uppercase tracking-wide text-muted-foreground">
        {t(label)}
        {copyText !== undefined && <CopyButton text={copyText} label={label} />}
      </div>
      {children}
    </section>
  );
}

/** Every field of one system-log entry, with copy buttons for the parts worth pasting. */
export function SystemLogDetailDialog({ log, onClose }: { log: SystemLogRecord | null; onClose: () => void }) {
  const { t } = useTranslation();
  const hasError = Boolean(log && (log.error_name || log.error_message || log.error_stack));
  return (
    <Dialog open={log !== null} onOpenChange={(open) => !open && onClose()}>
      {log && (
        <DialogContent className="max-h-[90vh] max-w-3xl overflow-y-auto">
          <DialogHeader>
            <DialogTitle className="flex items-center gap-2">
              <LevelBadge level={getSystemLogLevelLabel(log.level)} />
              {t('Detalhes do log')}
            </DialogTitle>
            <DialogDescription>
              {t('ID:')} <span className="font-mono">{log.id}</span>
            </DialogDescription>
          </DialogHeader>
          <div className="space-y-4">
            <div className="grid grid-cols-2 gap-3">
              <Field label="Timestamp" value={formatDatePTBR(log.timestamp, true)} />
              <Field label="Nível" value={getSystemLogLevelLabel(log.level)} />
              <Field label="Correlation ID" value={log.correlation_id} copy mono />
              <Field label="User ID" value={log.user_id} mono />
            </div>
            <Section label="Mensagem" copyText={log.message}>
              <p className="whitespace-pre-wrap break-words text-sm">{shown(log.message)}</p>
            </Section>
            <div className="grid grid-cols-2 gap-3">
              <Field label="Serviço" value={log.context_service} mono />
              <Field label="Função" value={log.context_function} mono />
              <Field label="Arquivo" value={log.context_file} mono />
              <Field label="Linha" value={log.context_line} />
            </div>
            {hasError && (
              <section className="space-y-2 rounded-md border border-red-200 bg-red-50 p-3 text-sm text-red-900">
                <h3 className="font-semibold">{t('Informações do erro')}</h3>
                <p>
                  <span className="font-medium">{t('Nome:')}</span> {shown(log.error_name)}
                </p>
                <p className="break-words">
                  <span className="font-medium">{t('Mensagem:')}</span> {shown(log.error_message)}
                </p>
                <div>
                  <div className="flex items-center gap-1 font-medium">
                    {t('Stack Trace:')}
                    <CopyButton text={log.error_stack} label="Stack Trace:" />
                  </div>
                  <pre className="mt-1 max-h-48 overflow-auto whitespace-pre rounded bg-white/70 p-2 font-mono text-xs">{shown(log.error_stack)}</pre>
                </div>
              </section>
            )}
            {log.metadata && (
              <Section label="Metadata" copyText={formatMetadata(log.metadata)}>
                <pre className="max-h-64 overflow-auto rounded bg-muted p-2 font-mono text-xs">{formatMetadata(log.metadata)}</pre>
              </Section>
            )}
          </div>
        </DialogContent>
      )}
    </Dialog>
  );
}
