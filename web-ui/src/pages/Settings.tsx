import { useAutoFolder } from '@/hooks/useAutoFolder';
import { useNotificationAdvancedSettings } from '@/hooks/useNotificationAdvancedSettings';
import { useUploaderUploadSettings } from '@/hooks/useUploaderUploadSettings';
import { dataCleanupService } from '@/services/dataCleanupService';
import { notificationListenerService } from '@/services/notificationListenerService';
import { useAuthStore } from '@/store/authStore';
import { useDevModeStore } from '@/store/devModeStore';
import { SettingsView } from './settings/SettingsView';

const setListenerDelaySecs = (entered: unknown) => notificationListenerService.setFetchDebounceSecs(entered);
const clearAllDataAndExit = () => dataCleanupService.clearAllDataAndExit();

export default function Settings() {
  const isActive = useDevModeStore((s) => s.isActive);
  const deactivate = useDevModeStore((s) => s.deactivate);
  const user = useAuthStore((s) => s.user);
  const autoFolder = useAutoFolder();
  const upload = useUploaderUploadSettings();
  const advanced = useNotificationAdvancedSettings();
  return (
    <SettingsView
      deps={{ devMode: { isActive, deactivate }, user, autoFolder, upload, advanced, setListenerDelaySecs, clearAllDataAndExit }}
    />
  );
}
