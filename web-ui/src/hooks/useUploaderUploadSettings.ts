import { useCallback, useEffect, useState } from 'react';
import { toast } from 'sonner';
import { tError } from '@/lib/errorMessage';
import {
  DEFAULT_UPLOADER_UPLOAD_SETTINGS,
  readBooleanPreference,
  UPLOADER_UPLOAD_PREFERENCE_KEYS as KEYS,
  type UploaderUploadSettings,
} from '@/types/settings';
import { getPreference, setPreference } from '@/services/preferenceService';

// The back end reads these two preferences itself when it uploads and takes files in; the
// interface only shows and stores them.

export function useUploaderUploadSettings() {
  const [settings, setSettings] = useState<UploaderUploadSettings>(DEFAULT_UPLOADER_UPLOAD_SETTINGS);
  const [isLoading, setIsLoading] = useState(true);

  const loadSettings = useCallback(async (): Promise<UploaderUploadSettings> => {
    setIsLoading(true);
    try {
      const replace = await getPreference(KEYS.REPLACE_SAME_NAME_ON_UPLOAD);
      const dedupe = await getPreference(KEYS.LOCAL_CHECKSUM_DEDUPE);
      const loaded = {
        replaceSameNameOnUpload: readBooleanPreference(replace, DEFAULT_UPLOADER_UPLOAD_SETTINGS.replaceSameNameOnUpload),
        verifyLocalDuplicatesByChecksum: readBooleanPreference(dedupe, DEFAULT_UPLOADER_UPLOAD_SETTINGS.verifyLocalDuplicatesByChecksum),
      };
      setSettings(loaded);
      return loaded;
    } catch (e) {
      console.error('[UploadSettings] erro ao carregar configurações de upload:', e);
      setSettings(DEFAULT_UPLOADER_UPLOAD_SETTINGS);
      return DEFAULT_UPLOADER_UPLOAD_SETTINGS;
    } finally {
      setIsLoading(false);
    }
  }, []);

  const saveSettings = useCallback(async (next: UploaderUploadSettings): Promise<boolean> => {
    try {
      await setPreference(KEYS.REPLACE_SAME_NAME_ON_UPLOAD, String(next.replaceSameNameOnUpload));
      await setPreference(KEYS.LOCAL_CHECKSUM_DEDUPE, String(next.verifyLocalDuplicatesByChecksum));
      setSettings(next);
      return true;
    } catch (e) {
      toast.error(tError(e, 'Erro ao salvar configurações de upload'));
      return false;
    }
  }, []);

  const resetToDefaults = useCallback(() => saveSettings(DEFAULT_UPLOADER_UPLOAD_SETTINGS), [saveSettings]);

  useEffect(() => {
    void loadSettings();
  }, [loadSettings]);

  return { settings, isLoading, loadSettings, saveSettings, resetToDefaults, defaults: DEFAULT_UPLOADER_UPLOAD_SETTINGS };
}
