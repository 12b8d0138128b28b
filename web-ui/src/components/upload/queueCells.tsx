import { CheckCircle2, Clock, FolderOpen, LoaderCircle, XCircle } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import { Button } from '@/components/ui/Button';
import { UploadErrorDetails } from '@/components/upload/UploadErrorDetails';
import i18n from '@/i18n';
import { tKey } from '@/i18n/keys';
import { tError } from '@/lib/errorMessage';
import { cn } from '@/lib/utils';
import * as systemService from '@/services/systemService';

// Cells of the queue tables (the target's queue tab and the global queue).

const STATUS_STYLE: Record<string, string> = {
  preparing: 'bg-purple-100 text-purple-800',
  pending: 'bg-gray-100 text-gray-800',
  uploading: 'bg-blue-100 text-blue-800',
  retrying: 'bg-yellow-100 text-yellow-800',
  done: 'bg-green-100 text-green-800',
  failed: 'bg-red-100 text-red-800',
  cancelled: 'bg-gray-50 text-gray-500',
};

const STATUS_LABEL: Record<string, string> = {
  preparing: tKey('Preparando'),
  pending: tKey('Pendente'),
  uploading: tKey('Enviando'),
  retrying: tKey('Retentando'),
  done: tKey('Concluído'),
  failed: tKey('Falhou'),
  cancelled: tKey('Cancelado'),
};

/** The status word in the interface language with its icon; an unknown status looks pending and shows as it came. */
export function StatusBadge({ status, capitals = false }: { status: string; capitals?: boolean }) {
  const { t } = useTranslation();
  const label = STATUS_LABEL[status];
  const text = label ? t(label) /* i18n-dynamic: STATUS_LABEL marks its labels */ : status;
  const Icon = status === 'uploading' ? LoaderCircle : status === 'done' ? CheckCircle2 : status === 'failed' ? XCircle : Clock;
  return (
    <span
      className={cn(
        'inline-flex items-center gap-1 whitespace-nowrap rounded-full px-2 py-0.5 text-xs font-medium',
        STATUS_STYLE[status] ?? STATUS_STYLE.pending,
      )}
    >
      <Icon className={cn('h-3 w-3', status === 'uploading' && 'animate-spin')} aria-hidden />
      {capitals ? text.toLocaleUpperCase(i18n.resolvedLanguage) : text}
    </span>
  );
}

export function ProgressCell({ progress }: { progress: number }) {
  return (
    <div className="flex items-center gap-2">
      <div className="h-2 w-[100px] max-w-full rounded-full bg-gray-200">
        <div className="h-2 rounded-full bg-brand" style={{ width: `${Math.min(100, Math.max(0, progress))}%` }} />
      </div>
      <span className="text-xs">{Math.round(progress)}%</span>
    </div>
  );
}

export async function openFileLocation(path: string): Promise<void> {
  try {
    await systemService.openFileLocation(path);
    toast.success(i18n.t('Pasta aberta!'), { duration: 2000 });
  } catch (e) {
    toast.error(tError(e, 'Erro ao abrir pasta'));
  }
}

/** The file name, with a button that shows the file in the file manager when its path is known. */
export function FileNameLine({ name, path }: { name: string; path?: string | null }) {
  const { t } = useTranslation();
  return (
    <div className="flex items-center gap-1">
      <span className="truncate" title={name}>
        {name}
      </span>
      {path && (
        <Button
          variant="ghost"
          size="icon"
          className="h-6 w-6 shrink-0 focus-visible:ring-brand-strong focus-visible:ring-offset-0"
          title={t('Abrir no Finder')}
          aria-label={t('Abrir no Finder')}
          onClick={() => void openFileLocation(path)}
        >
          <FolderOpen className="h-3.5 w-3.5" aria-hidden />
        </Button>
      )}
    </div>
  );
}

/** "Raiz" for a row in the target's root folder. */
export function folderLabel(subfolder: string | null | undefined): string {
  return subfolder?.trim() ? subfolder : i18n.t('Raiz');
}

export interface UploadFileRow {
  id: string;
  target_id: string;
  file_name: string;
  file_path?: string | null;
  error?: string | null;
  error_user_message?: string | null;
  error_kind?: string | null;
  monitoring_id?: number | null;
}

/** The "Arquivo" cell's content: the name, its open button and the row's error block. */
export function UploadFileCell({ row }: { row: UploadFileRow }) {
  return (
    <>
      <FileNameLine name={row.file_name} path={row.file_path} />
      <UploadErrorDetails
        userMessage={row.error_user_message}
        technicalError={row.error}
        errorKind={row.error_kind}
        filePath={row.file_path}
        uploadId={row.id}
        targetId={row.target_id}
        monitoringId={row.monitoring_id}
      />
    </>
  );
}
