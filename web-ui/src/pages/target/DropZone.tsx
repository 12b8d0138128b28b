import { ImageIcon, Upload } from 'lucide-react';
import { type DragEvent, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import { PHOTO_FORMATS, VIDEO_FORMATS } from '@/config/validation';
import i18n from '@/i18n';
import { getErrorMessage } from '@/lib/errorMessage';
import { logger } from '@/lib/logging';
import { open } from '@/lib/shell';
import { cn } from '@/lib/utils';
import {
  isValidPhotoExtension,
  isValidPhotoMimeType,
  isValidVideoExtension,
  isValidVideoMimeType,
} from '@/lib/validationHelpers';

export const FILE_VALIDATION_ERROR_EVENT = 'file-validation-error';

/** A file chosen by the user: its name and absolute local path; its contents are never read. */
export interface PickedFile {
  name: string;
  path?: string;
  type?: string;
}

/** A picked path as a file: named by its last segment ("\" read as "/"). */
export function pickedFileOf(path: string): PickedFile {
  const name = path.replace(/\\/g, '/').split('/').filter(Boolean).pop() || 'arquivo';
  return { name, path };
}

function isAccepted(file: PickedFile): boolean {
  const mime = file.type ?? '';
  if (mime && (isValidPhotoMimeType(mime) || isValidVideoMimeType(mime))) return true;
  const dot = file.name.lastIndexOf('.');
  if (dot < 0) return false;
  const ext = file.name.slice(dot + 1).toLowerCase();
  return isValidPhotoExtension(ext) || isValidVideoExtension(ext);
}

/**
 * The accepted photos and videos among the files; the others are named once in a toast and in
 * a "file-validation-error" event for the page's banner.
 */
export function validatePickedFiles(files: PickedFile[]): PickedFile[] {
  const valid = files.filter(isAccepted);
  const rejected = files.filter((f) => !isAccepted(f)).map((f) => f.name);
  if (rejected.length > 0) {
    toast.error(i18n.t('{{count}} arquivo(s) com formato não suportado: {{files}}', { count: rejected.length, files: rejected.join(', ') }), {
      description: i18n.t('Use: JPEG/JPG (fotos) ou MP4/MOV (vídeos)'),
      duration: 5000,
    });
    window.dispatchEvent(
      new CustomEvent(FILE_VALIDATION_ERROR_EVENT, { detail: { message: `Formato não suportado: ${rejected.join(', ')}`, files: rejected } }),
    );
  }
  return valid;
}

export interface DropZoneProps {
  onFilesSelected: (files: PickedFile[]) => void;
  multiple?: boolean;
  disabled?: boolean;
}

/** Where photos and videos are chosen with the native picker or dropped from the file manager. */
export function DropZone({ onFilesSelected, multiple = true, disabled = false }: DropZoneProps) {
  const { t } = useTranslation();
  const [dragging, setDragging] = useState(false);
  const picking = useRef(false);

  const pick = async () => {
    if (disabled || picking.current) return;
    picking.current = true;
    try {
      const chosen = await open({
        multiple,
        directory: false,
        title: t('Selecionar arquivos para upload'),
        filters: [
          { name: t('Fotos'), extensions: [...PHOTO_FORMATS.extensions] },
          { name: t('Vídeos'), extensions: [...VIDEO_FORMATS.extensions] },
        ],
      });
      const paths = chosen === null ? [] : Array.isArray(chosen) ? chosen : [chosen];
      if (paths.length === 0) return;
      const valid = validatePickedFiles(paths.map(pickedFileOf));
      if (valid.length > 0) onFilesSelected(valid);
    } catch (e) {
      logger.error('[DropZone] seletor de arquivos indisponível', { error: getErrorMessage(e, 'erro desconhecido') });
    } finally {
      picking.current = false;
    }
  };

  // The files themselves arrive through the shell's drop event; these only draw the drop look.
  const over = (event: DragEvent) => {
    event.preventDefault();
    if (!disabled) setDragging(true);
  };
  const leave = (event: DragEvent) => {
    event.preventDefault();
    setDragging(false);
  };
  const active = dragging && !disabled;

  return (
    <div className="space-y-3">
      <div
        role="button"
        tabIndex={disabled ? -1 : 0}
        aria-disabled={disabled}
        aria-label={t('Arraste fotos e vídeos aqui')}
        onClick={() => void pick()}
        onKeyDown={(event) => {
          if (event.key === 'Enter' || event.key === ' ') {
            event.preventDefault();
            void pick();
          }
        }}
        onDragEnter={over}
        onDragOver={over}
        onDragLeave={leave}
        onDrop={leave}
        className={cn(
          'flex min-h-[300px] flex-col items-center justify-center gap-3 rounded-xl border-2 border-dashed p-8 text-center transition-colors',
          active ? 'border-brand bg-brand/10' : 'border-muted-foreground/30 bg-muted/30 hover:border-brand/60',
          disabled ? 'cursor-not-allowed opacity-50' : 'cursor-pointer',
        )}
      >
        {active ? (
          <>
            <Upload className="h-12 w-12 animate-bounce text-brand-strong" aria-hidden />
            <p className="text-lg font-medium text-brand-strong">{t('Solte os arquivos aqui')}</p>
          </>
        ) : (
          <>
            <ImageIcon className="h-12 w-12 text-muted-foreground" aria-hidden />
            <p className="text-lg font-medium">{t('Arraste fotos e vídeos aqui')}</p>
            <p className="text-sm text-muted-foreground">{t('ou clique para selecionar arquivos')}</p>
          </>
        )}
      </div>
      <div className="rounded-lg border bg-card p-3 text-sm">
        <p className="font-medium">{t('Formatos aceitos:')}</p>
        <p className="text-muted-foreground">
          <span className="font-medium text-foreground">{t('Fotos:')}</span> {t('JPEG/JPG apenas')}
        </p>
        <p className="text-muted-foreground">
          <span className="font-medium text-foreground">{t('Vídeos:')}</span> {t('MP4 ou MOV apenas')}
        </p>
        {multiple && <p className="mt-1 text-xs text-muted-foreground">{t('Múltiplos arquivos permitidos')}</p>}
      </div>
    </div>
  );
}
