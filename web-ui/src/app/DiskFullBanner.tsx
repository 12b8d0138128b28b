import { HardDrive } from 'lucide-react';
import { useEffect } from 'react';
import { useTranslation } from 'react-i18next';
import { logger } from '@/lib/logging';
import { listen } from '@/lib/shell';
import { useSystemAlertStore } from '@/store/systemAlertStore';
import { getDiskFullState } from '@/services/systemService';

export const DISK_FULL_EVENT = 'system:disk_full';

/** Follows the back end's disk-full flag for the whole life of the interface. */
export function useDiskFullListener(): void {
  const setDiskFull = useSystemAlertStore((s) => s.setDiskFull);
  useEffect(() => {
    let mounted = true;
    let unlisten: (() => void) | undefined;
    let eventSeen = false;
    (async () => {
      try {
        const stop = await listen<{ active?: unknown }>(DISK_FULL_EVENT, ({ payload }) => {
          eventSeen = true;
          setDiskFull(payload?.active === true);
        });
        if (!mounted) {
          stop();
          return;
        }
        unlisten = stop;
      } catch (e) {
        logger.warn('[DiskFull] listener não registrado', { error: String(e) });
      }
      // The event only reports changes: a change before the listener existed shows only here.
      try {
        const active = await getDiskFullState();
        // An event that came while the read was out is newer than its answer.
        if (mounted && !eventSeen) setDiskFull(active === true);
      } catch (e) {
        logger.warn('[DiskFull] estado do disco não obtido', { error: String(e) });
      }
    })();
    return () => {
      mounted = false;
      unlisten?.();
    };
  }, [setDiskFull]);
}

export function DiskFullBanner() {
  const { t } = useTranslation();
  const diskFull = useSystemAlertStore((s) => s.diskFull);
  useDiskFullListener();
  if (!diskFull) return null;
  return (
    <div role="alert" aria-live="assertive" className="flex items-start gap-3 bg-red-600 px-4 py-3 text-sm text-white">
      <HardDrive className="mt-0.5 h-5 w-5 shrink-0" aria-hidden />
      <div>
        <p className="font-semibold">{t('Disco cheio')}</p>
        <p>
          {t(
            'Libere espaço no disco para que os uploads e logs continuem funcionando. O aviso some sozinho quando o app voltar a gravar com sucesso.',
          )}
        </p>
      </div>
    </div>
  );
}
