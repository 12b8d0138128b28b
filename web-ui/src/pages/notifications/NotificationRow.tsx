import { formatDistanceToNow } from 'date-fns';
import { AlertCircle, AlertTriangle, CheckCheck, Copy, FileCheck, FolderOpen, Info, Upload } from 'lucide-react';
import { useMemo, type KeyboardEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import { Badge } from '@/components/ui/Badge';
import { Button } from '@/components/ui/Button';
import { getDateFormatLocale, getDateLocaleTag } from '@/i18n/dateLocales';
import { parseSqliteDate } from '@/lib/date';
import { cn } from '@/lib/utils';
import { openFileLocation, type NotificationLookups } from './NotificationDetailsPopup';
import { KIND_BADGES, previewLine, shownMessage, shownTitle, type ShownNotification } from './notificationView';

/** What the page reads from and does through the notification store. */
export interface NotificationCenterStore extends NotificationLookups {
  notifications: ShownNotification[];
  unreadCount: number;
  isLoading: boolean;
  showHidden: boolean;
  markAsRead(id: string): Promise<void>;
  markAllAsRead(): Promise<void>;
  clearAll(): Promise<boolean>;
  setShowHidden(show: boolean): Promise<void>;
}

const ICONS = {
  discovered: <Info className="h-5 w-5 text-blue-500" />,
  enqueued: <FileCheck className="h-5 w-5 text-purple-500" />,
  uploading: <Upload className="h-5 w-5 text-blue-500" />,
  completed: <CheckCheck className="h-5 w-5 text-green-600" />,
  error: <AlertCircle className="h-5 w-5 text-red-600" />,
  duplicate: <Copy className="h-5 w-5 text-gray-500" />,
  invalid: <AlertTriangle className="h-5 w-5 text-yellow-600" />,
} as Record<string, JSX.Element>;

export function useShownTexts() {
  const { t, i18n } = useTranslation();
  return useMemo(
    // i18n-dynamic: error details are translated only when they are keys
    () => (n: ShownNotification) => ({ title: shownTitle(n), message: shownMessage(n, (k) => t(k), (k) => i18n.exists(k)) }),
    // the rebuilt texts follow the language: t is a new function after each change of it
    [t, i18n],
  );
}

function RowActions({ n, store }: { n: ShownNotification; store: NotificationCenterStore }) {
  const { t } = useTranslation();
  const firstPath = n.data.files?.[0]?.path;
  const stop = (e: { stopPropagation(): void }) => e.stopPropagation();
  const copy = async () => {
    await navigator.clipboard.writeText(n.data.error_details || n.data.message || '');
    toast.success(t('Copiado!'), { duration: 2000 });
  };
  return (
    <div className="flex items-center gap-1" onClick={stop} onKeyDown={stop}>
      {!n.read_at && (
        <Button variant="ghost" size="icon" title={t('Marcar como lida')} aria-label={t('Marcar como lida')} onClick={() => void store.markAsRead(n.id)}>
          <CheckCheck className="h-4 w-4" />
        </Button>
      )}
      <Button variant="ghost" size="icon" title={t('Copiar mensagem')} aria-label={t('Copiar mensagem')} onClick={() => void copy()}>
        <Copy className="h-4 w-4" />
      </Button>
      {firstPath && (
        <Button variant="ghost" size="icon" title={t('Abrir no Finder/Explorer')} aria-label={t('Abrir no Finder/Explorer')}
          onClick={() => void openFileLocation(firstPath, t)}>
          <FolderOpen className="h-4 w-4" />
        </Button>
      )}
    </div>
  );
}

export function NotificationRow({ n, store, compact, onOpen }: { n: ShownNotification; store: NotificationCenterStore; compact: boolean; onOpen(n: ShownNotification): void }) {
  const { t, i18n } = useTranslation();
  const shown = useShownTexts()(n);
  const at = parseSqliteDate(n.created_at);
  const relative = at ? formatDistanceToNow(at, { addSuffix: true, locale: getDateFormatLocale(i18n.language) }) : '';
  const absolute = at ? at.toLocaleString(getDateLocaleTag(i18n.language), { dateStyle: 'short', timeStyle: 'short' }) : '';
  const preview = previewLine(n.data, compact ? 2 : undefined);
  const badge = KIND_BADGES[n.type];
  const onKey = (e: KeyboardEvent) => {
    if (e.key === 'Enter') onOpen(n);
  };
  return (
    <li role="button" tabIndex={0} data-notification-id={n.id} onClick={() => onOpen(n)} onKeyDown={onKey}
      className={cn('flex cursor-pointer gap-3 rounded-md border p-3', n.read_at ? 'bg-muted/40 text-muted-foreground' : 'bg-background hover:bg-muted/50')}>
      <div className="pt-0.5">{ICONS[n.type] ?? <Info className="h-5 w-5" />}</div>
      <div className="min-w-0 flex-1">
        <p className="font-medium">{shown.title}</p>
        {shown.message && <p className="text-sm">{shown.message}</p>}
        {!compact && n.data.target_name && <p className="text-xs">{t('Álbum:')} {n.data.target_name}</p>}
        {n.data.error_details && <p className="text-xs text-red-600">{n.data.error_details}</p>}
        {preview && (
          <p className="text-xs text-muted-foreground">
            {compact ? preview.names : `${t('Arquivos:')} ${preview.names}`}
            {preview.more > 0 && ` ${t('e mais {{count}}', { count: preview.more })}`}
          </p>
        )}
      </div>
      <div className="flex shrink-0 flex-col items-end gap-1">
        <div className="flex items-center gap-1">
          {badge && <Badge variant={badge.variant}>{t(badge.label) /* i18n-dynamic: KIND_BADGES marks them */}</Badge>}
          <RowActions n={n} store={store} />
        </div>
        <p className="text-xs text-muted-foreground">{compact ? relative : `${relative} • ${absolute}`}</p>
      </div>
    </li>
  );
}

