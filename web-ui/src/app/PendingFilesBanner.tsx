import { FolderUp } from 'lucide-react';
import { useEffect } from 'react';
import { useTranslation } from 'react-i18next';
import { useLocation, useNavigate } from 'react-router-dom';
import { Button } from '@/components/ui/Button';
import { ALBUM_CHOICE_PATH, usePendingFilesStore } from '@/lib/pendingFiles';
import { useAuthStore } from '@/store/authStore';

/** Tells a signed-in user that files from outside the window still wait for an album. */
export function PendingFilesBanner() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const { pathname } = useLocation();
  const isAuthenticated = useAuthStore((s) => s.isAuthenticated);
  const batches = usePendingFilesStore((s) => s.batches);
  const refresh = usePendingFilesStore((s) => s.refresh);
  useEffect(() => refresh(), [refresh]);

  const count = new Set(batches.flatMap((b) => b.files)).size;
  if (!isAuthenticated || count === 0 || pathname.startsWith(ALBUM_CHOICE_PATH)) return null;
  return (
    <div className="fixed bottom-4 left-4 z-40 flex max-w-md items-center gap-3 rounded-lg border border-amber-300 bg-amber-50 px-4 py-3 text-sm text-amber-900 shadow-lg" role="status">
      <FolderUp className="h-4 w-4 shrink-0" aria-hidden />
      <span className="min-w-0 flex-1">{t('{{count}} arquivo(s) aguardando a escolha de um álbum ou evento', { count })}</span>
      <Button size="sm" onClick={() => navigate(ALBUM_CHOICE_PATH)}>
        {t('Escolher álbum')}
      </Button>
    </div>
  );
}
