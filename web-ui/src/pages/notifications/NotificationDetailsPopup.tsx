import { AlertTriangle, Copy, FileWarning, FolderOpen, Loader2 } from 'lucide-react';
import { useEffect, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import { Badge } from '@/components/ui/Badge';
import { Button } from '@/components/ui/Button';
import { Dialog, DialogContent, DialogDescription, DialogHeader, DialogTitle } from '@/components/ui/Dialog';
import { tKey } from '@/i18n/keys';
import { formatDialogSize, isIgnoredFilesNotification, type ShownNotification } from './notificationView';
import * as systemService from '@/services/systemService';

// The database look-ups the dialog makes; each answers empty or null when it fails.
export interface NotificationLookups {
  getFilesByStatus(targetId: string, status: string, limit?: number): Promise<InvalidFile[]>;
  getFileChecksumInfoByPath(path: string): Promise<{ checksum: string | null } | null>;
  getDuplicateLocations(fileName: string, checksum?: string | null): Promise<FileLocation[]>;
}

export interface InvalidFile {
  file_id: number;
  file_path: string;
  file_name: string;
  file_extension: string | null;
  file_size: number;
}

export interface FileLocation {
  target_id: string;
  target_name: string | null;
  target_type: string | null;
  location: string;
}

const PLACES: Record<string, { text: string; badge: string }> = {
  server: { text: tKey('Já está no servidor'), badge: tKey('Servidor') },
  local_queue: { text: tKey('Na fila de upload'), badge: tKey('Fila') },
  local_folder: { text: tKey('Em pasta local'), badge: tKey('Local') },
};
const KINDS: Record<string, string> = { album: tKey('Álbum'), evento: tKey('Evento'), event: tKey('Evento') };

export async function openFileLocation(path: string, t: (key: string) => string): Promise<void> {
  try {
    await systemService.openFileLocation(path);
    toast.success(t('Pasta aberta!'), { duration: 2000 });
  } catch (e) {
    const text = typeof e === 'string' ? e : (e as { message?: string })?.message;
    toast.error(text ? t(text) : t('Erro ao abrir pasta')); // i18n-dynamic: the back end's text, translated when it is a key
  }
}

function OpenButton({ path }: { path: string }) {
  const { t } = useTranslation();
  return (
    <Button variant="ghost" size="icon" title={t('Abrir no Finder')} aria-label={t('Abrir no Finder')}
      onClick={() => void openFileLocation(path, t)}>
      <FolderOpen className="h-4 w-4" />
    </Button>
  );
}

/** The stored extension, else the one in the file's name, with a leading dot. */
export function shownExtension(file: { file_extension?: string | null; file_name: string }): string | null {
  const stored = file.file_extension?.replace(/^\./, '');
  if (stored) return `.${stored}`;
  const dot = file.file_name.lastIndexOf('.');
  return dot > 0 && dot < file.file_name.length - 1 ? file.file_name.slice(dot) : null;
}

function InvalidBody({ targetId, lookups }: { targetId: string; lookups: NotificationLookups }) {
  const { t } = useTranslation();
  const [files, setFiles] = useState<InvalidFile[] | null>(null);
  useEffect(() => {
    let live = true;
    void lookups.getFilesByStatus(targetId, 'invalid_extension', 100).then((rows) => live && setFiles(rows));
    return () => {
      live = false;
    };
  }, [targetId, lookups]);
  if (files === null) return <Loader2 aria-label={t('Carregando...')} className="mx-auto h-6 w-6 animate-spin" />;
  if (files.length === 0) return <p className="text-muted-foreground">{t('Nenhum arquivo inválido encontrado')}</p>;
  const total = files.reduce((sum, f) => sum + (f.file_size ?? 0), 0);
  return (
    <div className="flex flex-col gap-2">
      <div className="flex justify-between text-sm">
        <span>{t('{{count}} arquivo(s) com extensão não suportada', { count: files.length })}</span>
        <span>{t('Total: {{total}}', { total: formatDialogSize(total) })}</span>
      </div>
      <ul className="max-h-[300px] overflow-y-auto">
        {files.map((f) => (
          <li key={f.file_id} className="flex items-center justify-between gap-2 border-b py-1 last:border-0">
            <div className="min-w-0">
              <p className="truncate text-sm font-medium">{f.file_name}</p>
              <p className="text-xs text-muted-foreground">
                {shownExtension(f) ?? t('Sem extensão')} • {formatDialogSize(f.file_size)}
              </p>
            </div>
            <OpenButton path={f.file_path} />
          </li>
        ))}
      </ul>
    </div>
  );
}

function DuplicateBody({ notification, lookups }: { notification: ShownNotification; lookups: NotificationLookups }) {
  const { t } = useTranslation();
  const file = notification.data.files?.[0];
  const [state, setState] = useState<{ checksum: string | null; places: FileLocation[] } | null>(file ? null : { checksum: null, places: [] });
  useEffect(() => {
    if (!file) return;
    let live = true;
    void (async () => {
      const info = file.path ? await lookups.getFileChecksumInfoByPath(file.path) : null;
      const checksum = info?.checksum ?? null;
      const places = await lookups.getDuplicateLocations(file.name, checksum);
      if (live) setState({ checksum, places });
    })();
    return () => {
      live = false;
    };
  }, [file, lookups]);
  if (state === null) return <Loader2 aria-label={t('Carregando...')} className="mx-auto h-6 w-6 animate-spin" />;
  const copyChecksum = async () => {
    if (!state.checksum) return;
    await navigator.clipboard.writeText(state.checksum);
    toast.success(t('Checksum copiado!'));
  };
  return (
    <div className="flex flex-col gap-3">
      {file && (
        <div className="rounded-md border p-3">
          <p className="font-medium">{file.name}</p>
          <p className="text-xs text-muted-foreground">{formatDialogSize(file.size)}</p>
          {state.checksum && (
            <div className="mt-1 flex items-center gap-2 font-mono text-xs">
              <span>{state.checksum.slice(0, 16)}...</span>
              <Button variant="ghost" size="icon" aria-label={t('Copiar')} onClick={() => void copyChecksum()}>
                <Copy className="h-3 w-3" />
              </Button>
            </div>
          )}
        </div>
      )}
      <p className="text-sm font-medium">{t('Onde este arquivo aparece:')}</p>
      {state.places.length === 0 ? (
        <p className="text-muted-foreground">{t('Nenhuma localização encontrada')}</p>
      ) : (
        <ul className="flex flex-col gap-1">
          {state.places.map((p, i) => {
            const place = PLACES[p.location];
            const kind = p.target_type ? KINDS[p.target_type] : undefined;
            // i18n-dynamic: PLACES and KINDS mark their texts
            return (
              <li key={`${p.target_id}-${p.location}-${i}`} className="flex items-center justify-between rounded-md border p-2">
                <div>
                  <p className="text-sm font-medium">{p.target_name || p.target_id}</p>
                  <p className="text-xs text-muted-foreground">
                    {place ? t(place.text) : p.location}
                    {kind ? ` • ${t(kind)}` : ''}
                  </p>
                </div>
                {place && <Badge variant="outline">{t(place.badge)}</Badge>}
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}

function GeneralBody({ notification }: { notification: ShownNotification }) {
  const { t } = useTranslation();
  const files = notification.data.files ?? [];
  return (
    <div className="flex flex-col gap-3">
      {notification.data.message && <p className="text-sm">{notification.data.message}</p>}
      {notification.data.error_details && (
        <p className="rounded-md border border-red-200 bg-red-50 p-2 text-sm text-red-700">{notification.data.error_details}</p>
      )}
      {files.length > 0 && (
        <div>
          <p className="mb-1 text-sm font-medium">{t('Arquivos ({{count}}):', { count: files.length })}</p>
          <ul className="max-h-[300px] overflow-y-auto">
            {files.map((f, i) => (
              <li key={`${f.path}-${i}`} className="flex items-center justify-between gap-2 border-b py-1 last:border-0">
                <div className="min-w-0">
                  <p className="truncate text-sm">{f.name}</p>
                  <p className="text-xs text-muted-foreground">{formatDialogSize(f.size)}</p>
                </div>
                {f.path && <OpenButton path={f.path} />}
              </li>
            ))}
          </ul>
        </div>
      )}
    </div>
  );
}

export interface NotificationDetailsPopupProps {
  notification: ShownNotification | null;
  open: boolean;
  onClose(): void;
  lookups: NotificationLookups;
}

export function NotificationDetailsPopup({ notification, open, onClose, lookups }: NotificationDetailsPopupProps) {
  const { t } = useTranslation();
  if (!notification) return null;
  const ignored = isIgnoredFilesNotification(notification);
  let title: ReactNode;
  if (ignored) title = <><FileWarning className="h-5 w-5 text-yellow-600" />{t('Arquivos Ignorados')}</>;
  else if (notification.type === 'invalid') title = <><AlertTriangle className="h-5 w-5 text-yellow-600" />{t('Arquivos com Extensão Inválida')}</>;
  else if (notification.type === 'duplicate') title = <><Copy className="h-5 w-5 text-gray-500" />{t('Arquivos Duplicados')}</>;
  else if (notification.type === 'error') title = t('Erro no Upload');
  else if (notification.type === 'completed') title = t('Upload Concluído');
  else title = notification.data.title;

  let body: ReactNode;
  if (!ignored && notification.type === 'invalid' && notification.target_id) {
    body = <InvalidBody targetId={notification.target_id} lookups={lookups} />;
  } else if (!ignored && notification.type === 'duplicate') {
    body = <DuplicateBody notification={notification} lookups={lookups} />;
  } else {
    body = <GeneralBody notification={notification} />;
  }

  return (
    <Dialog open={open} onOpenChange={(o) => !o && onClose()}>
      <DialogContent className="max-w-lg">
        <DialogHeader>
          <DialogTitle className="flex items-center gap-2">{title}</DialogTitle>
          {notification.data.target_name ? (
            <DialogDescription>{t('Álbum/Evento:')} {notification.data.target_name}</DialogDescription>
          ) : (
            <DialogDescription className="sr-only">{t('Detalhes da notificação')}</DialogDescription>
          )}
        </DialogHeader>
        {body}
      </DialogContent>
    </Dialog>
  );
}
