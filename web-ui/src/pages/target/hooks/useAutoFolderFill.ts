import { useEffect, useRef } from 'react';
import { loadAutoFolder } from '@/hooks/useAutoFolder';
import { useAuthStore } from '@/store/authStore';
import { useMonitorStore } from '@/store/monitorStore';
import type { TargetKey } from '@/types/monitorKey';

export function useAutoFolderFill(tabActive: boolean, known: boolean, folder: string | null, targetId: string, key: TargetKey) {
  const userId = useAuthStore((s) => (s.user ? String(s.user.id) : null));
  // The automatic folder fills an unconfigured target once per id; it starts nothing.
  const autoFolderFor = useRef<string | null>(null);
  useEffect(() => {
    if (!tabActive || !known || autoFolderFor.current === targetId) return;
    autoFolderFor.current = targetId;
    if (folder) return;
    loadAutoFolder({ userId })
      .then(({ settings }) => {
        if (!settings.enabled || !settings.folderPath) return;
        if (useMonitorStore.getState().getTargetState(key)?.config) return;
        return useMonitorStore.getState().setFolder(settings.folderPath, settings.includeSubdirs ?? true, key);
      })
      .catch((e) => console.error('[MonitoringTab] pasta automática não aplicada:', e));
  }, [tabActive, known, folder, targetId, key, userId]);

}
