import { useAutoFolder } from '@/hooks/useAutoFolder';
import { useNotificationAdvancedSettings } from '@/pages/settings/useNotificationAdvancedSettings';
import { useUploaderUploadSettings } from '@/hooks/useUploaderUploadSettings';
import { useAuthStore } from '@/store/authStore';
import { useDevModeStore } from '@/store/devModeStore';
import { SettingsView } from './SettingsView';
import { clearAllDataAndExit } from '@/store/dataCleanup';
import { notificationListenerService } from '@/store/notificationListener';

const setListenerDelaySecs = (entered: unknown) => notificationListenerService.setFetchDebounceSecs(entered);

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
