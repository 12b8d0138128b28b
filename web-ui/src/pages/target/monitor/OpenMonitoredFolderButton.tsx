import { FolderOpen } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import { Button } from '@/components/ui/Button';
import { openPath } from '@/lib/shell';
import { getFileManagerName } from './getFileManagerName';

// i18n-dynamic: the file manager's name is a key
/** Opens the monitored folder in the system's file manager. */
export function OpenMonitoredFolderButton({ folderPath }: { folderPath: string }) {
  const { t } = useTranslation();
  const label = t('Abrir no {{fileManager}}', { fileManager: t(getFileManagerName()) });
  const openFolder = async () => {
    try {
      await openPath(folderPath);
      toast.success(t('Pasta aberta!'), { duration: 2000 });
    } catch (e) {
      console.error('[Monitor] erro ao abrir pasta:', e);
      toast.error(t('Erro ao abrir pasta'));
    }
  };
  return (
    <Button variant="ghost" size="icon" className="h-8 w-8" title={label} aria-label={label} onClick={() => void openFolder()}>
      <FolderOpen aria-hidden />
    </Button>
  );
}
