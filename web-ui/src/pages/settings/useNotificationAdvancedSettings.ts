import { useCallback, useEffect, useState } from 'react';
import { toast } from 'sonner';
import { tKey } from '@/i18n/keys';
import { tError } from '@/lib/errorMessage';
import { loadNotificationAdvancedSettings, saveNotificationAdvancedSettings } from '@/services/notificationSettingsService';
import { NOTIFICATION_ADVANCED_DEFAULTS, type NotificationAdvancedSettings } from '@/types/settings';

const defaults: NotificationAdvancedSettings = { batchWindowSecs: NOTIFICATION_ADVANCED_DEFAULTS.BATCH_WINDOW_SECS };

/** The notification batch window as the settings page reads and changes it. */
export function useNotificationAdvancedSettings() {
  const [settings, setSettings] = useState<NotificationAdvancedSettings>(defaults);
  const [isLoading, setIsLoading] = useState(true);

  const loadSettings = useCallback(async () => {
    setIsLoading(true);
    try {
      setSettings(await loadNotificationAdvancedSettings());
    } catch (e) {
      console.error('[NotificationSettings] erro ao carregar configurações:', e);
      setSettings(defaults);
    } finally {
      setIsLoading(false);
    }
  }, []);

  useEffect(() => {
    void loadSettings();
  }, [loadSettings]);

  const saveSettings = useCallback(async (next: NotificationAdvancedSettings) => {
    try {
      setSettings(await saveNotificationAdvancedSettings(next));
      return true;
    } catch (e) {
      toast.error(tError(e, tKey('Erro ao salvar configurações avançadas de notificação')));
      return false;
    }
  }, []);
  const resetToDefaults = useCallback(() => saveSettings(defaults), [saveSettings]);

  return { settings, isLoading, loadSettings, saveSettings, resetToDefaults, defaults };
}
