import { useTranslation } from 'react-i18next';
import { tKey } from '@/i18n/keys';

export interface UploadErrorDetailsProps {
  userMessage?: string | null;
  technicalError?: string | null;
  errorKind?: string | null;
  filePath?: string | null;
  uploadId?: number | string | null;
  targetId?: string | null;
  monitoringId?: number | string | null;
}

const present = (v: string | null | undefined): v is string => typeof v === 'string' && v !== '';

/** An upload's failure: the user's message, and the technical facts behind it when they differ. */
export function UploadErrorDetails({
  userMessage,
  technicalError,
  errorKind,
  filePath,
  uploadId,
  targetId,
  monitoringId,
}: UploadErrorDetailsProps) {
  const { t } = useTranslation();
  const message = present(userMessage) ? userMessage : present(technicalError) ? technicalError : null;
  if (!message) return null;
  const showTechnical = present(technicalError) && technicalError !== message;
  const rows: [string, string][] = [
    ...(present(errorKind) ? ([[tKey('Tipo'), errorKind]] as [string, string][]) : []),
    [tKey('Erro'), technicalError ?? ''],
    [tKey('Arquivo'), filePath ?? ''],
    [tKey('Upload'), uploadId == null ? '' : String(uploadId)],
    [tKey('Target'), targetId ?? ''],
    [tKey('Monitoramento'), monitoringId == null ? '-' : String(monitoringId)],
  ];
  return (
    <div className="mt-1 text-xs">
      {/* Long technical texts stay two lines on the table; the whole text is in the tooltip. */}
      <p className="line-clamp-2 break-all text-red-600" title={message}>
        {message}
      </p>
      {showTechnical && (
        <details className="mt-1 text-muted-foreground">
          <summary className="cursor-pointer select-none">{t('Detalhes técnicos')}</summary>
          <dl className="mt-1 grid grid-cols-[auto_1fr] gap-x-2 break-all">
            {rows.map(([label, value]) => (
              <div key={label} className="contents">
                <dt className="font-medium">{t(label) /* i18n-dynamic: the rows mark their labels */}</dt>
                <dd>{value}</dd>
              </div>
            ))}
          </dl>
        </details>
      )}
    </div>
  );
}
