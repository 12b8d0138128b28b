import { useEffect, useState } from 'react';
import { type NotificationSwitches, readNotificationSwitches, readNotificationsOn } from './settingsModel';
import type { AutoFolderValues, SettingsDeps, UploadValues } from './settingsDeps';

type FolderValidation = SettingsDeps['autoFolder']['validationState'];

/** The page's entries before "Salvar": loaded from the stored settings, edited on the page. */
export function useSettingsDraft({ autoFolder, upload, advanced }: SettingsDeps) {
  const [notificationsOn, setNotificationsOn] = useState(readNotificationsOn);
  const [switches, setSwitches] = useState<NotificationSwitches>(readNotificationSwitches);
  const [kindsOpen, setKindsOpen] = useState(false);
  const [folder, setFolder] = useState<AutoFolderValues>(autoFolder.settings);
  const [uploadValues, setUploadValues] = useState<UploadValues>(upload.settings);
  const [windowText, setWindowText] = useState(String(advanced.settings.batchWindowSecs));
  const [validation, setValidation] = useState<FolderValidation | null>(null);

  useEffect(() => {
    if (!autoFolder.isLoading) setFolder(autoFolder.settings);
  }, [autoFolder.isLoading, autoFolder.settings]);
  useEffect(() => {
    if (!upload.isLoading) setUploadValues(upload.settings);
  }, [upload.isLoading, upload.settings]);
  useEffect(() => {
    if (!advanced.isLoading) setWindowText(String(advanced.settings.batchWindowSecs));
  }, [advanced.isLoading, advanced.settings]);

  useEffect(() => {
    setValidation(autoFolder.validationState.validationResult ? autoFolder.validationState : null);
  }, [autoFolder.validationState]);
  return {
    notificationsOn, setNotificationsOn, switches, setSwitches, kindsOpen, setKindsOpen, folder, setFolder,
    uploadValues, setUploadValues, windowText, setWindowText, validation,
  };
}
