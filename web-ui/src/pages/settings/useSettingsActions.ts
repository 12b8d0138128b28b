import type { TFunction } from 'i18next';
import { toast } from 'sonner';
import { persistLocale } from '@/i18n';
import { isSupportedLocale } from '@/i18n/storage';
import { getErrorMessage } from '@/lib/errorMessage';
import { ask, open } from '@/lib/shell';
import { openExternalUrl } from '@/services/systemService';
import { clearAllText, defaultNotificationSwitches, writeNotificationsOn, writeNotificationSwitches } from './settingsModel';
import { CLEAR_ALL_DELAY_MS, DEFAULT_BATCH_WINDOW_SECS, type SettingsDeps } from './settingsDeps';
import type { useSettingsDraft } from './useSettingsDraft';
import type { DatabaseFacts } from './useSystemFacts';

/** What the settings page's buttons do: save, restore the defaults, clear all data, and the database path's helpers. */
export function useSettingsActions(deps: SettingsDeps, draft: ReturnType<typeof useSettingsDraft>, db: DatabaseFacts | null, t: TFunction) {
  const { devMode, autoFolder, upload, advanced } = deps;
  const { notificationsOn, setNotificationsOn, switches, setSwitches, folder, setFolder, uploadValues, setUploadValues, windowText, setWindowText } = draft;
  const changeLanguage = async (code: string) => {
    if (!isSupportedLocale(code)) return;
    try {
      await persistLocale(code);
      toast.success(t('Idioma atualizado'));
    } catch (e) {
      console.error('[Settings] erro ao atualizar idioma:', e);
      toast.error(t('Erro ao atualizar idioma'));
    }
  };

  const changeNotificationsOn = (on: boolean) => {
    setNotificationsOn(on);
    writeNotificationsOn(on);
  };

  const pickFolder = async () => {
    try {
      const chosen = await open({ directory: true, multiple: false, title: t('Selecionar pasta padrão para monitoramento') });
      const path = Array.isArray(chosen) ? chosen[0] : chosen;
      if (!path) return;
      setFolder((f) => ({ ...f, folderPath: path }));
      await autoFolder.validateFolder(path, true);
    } catch (e) {
      console.error('[Settings] erro ao selecionar pasta:', e);
      toast.error(t('Erro ao selecionar pasta'));
    }
  };

  // The entered window: an emptied field counts as 0.
  const enteredWindow = () => (windowText.trim() === '' ? 0 : Number(windowText));

  const save = async () => {
    try {
      writeNotificationsOn(notificationsOn);
      writeNotificationSwitches(switches);
      if (!(await autoFolder.saveSettings(folder, { quiet: true }))) return;
      if (!(await upload.saveSettings(uploadValues))) return;
      if (devMode.isActive) {
        if (!(await advanced.saveSettings({ batchWindowSecs: enteredWindow() }))) return;
        deps.setListenerDelaySecs(enteredWindow());
      }
      toast.success(t('Configurações salvas com sucesso!'));
    } catch (e) {
      console.error('[Settings] erro ao salvar configurações:', e);
      toast.error(t('Erro ao salvar configurações'));
    }
  };

  const restore = async () => {
    const yes = await ask(t('Deseja restaurar todas as configurações para os valores padrão?'), {
      title: t('Restaurar Configurações'), kind: 'info', okLabel: t('Restaurar'), cancelLabel: t('Cancelar'),
    });
    if (!yes) return;
    try {
      const defaults = defaultNotificationSwitches();
      setNotificationsOn(true);
      setSwitches(defaults);
      writeNotificationsOn(true);
      writeNotificationSwitches(defaults);
      const folderDefaults = { enabled: false, folderPath: '', includeSubdirs: true };
      setFolder(folderDefaults);
      await autoFolder.saveSettings(folderDefaults, { quiet: true });
      const uploadDefaults = { replaceSameNameOnUpload: false, verifyLocalDuplicatesByChecksum: false };
      setUploadValues(uploadDefaults);
      await upload.saveSettings(uploadDefaults);
      if (devMode.isActive) {
        setWindowText(String(DEFAULT_BATCH_WINDOW_SECS));
        if (!(await advanced.saveSettings({ batchWindowSecs: DEFAULT_BATCH_WINDOW_SECS }))) return;
        deps.setListenerDelaySecs(DEFAULT_BATCH_WINDOW_SECS);
      }
      toast.success(t('Configurações restauradas para o padrão'), { duration: 5000 });
    } catch (e) {
      console.error('[Settings] erro ao resetar configurações:', e);
      toast.error(t('Erro ao resetar configurações'));
    }
  };

  const clearAll = async () => {
    // i18n-dynamic: the warning's lines are marked
    const yes = await ask(clearAllText((k) => t(k)), {
      title: t('Limpar Todos os Dados'), kind: 'warning', okLabel: t('Sim, Limpar Tudo'), cancelLabel: t('Cancelar'),
    });
    if (!yes) return;
    toast.success(t('Limpando dados... O aplicativo será encerrado.'), { duration: 1500 });
    setTimeout(() => {
      deps.clearAllDataAndExit().catch((e: unknown) => {
        // the clearing's own failures already carry the heading
        const detail = getErrorMessage(e, t('Erro desconhecido')).replace(/^Erro ao limpar dados: /, '');
        toast.error(t('Erro ao limpar dados: {{detail}}', { detail }));
      });
    }, CLEAR_ALL_DELAY_MS);
  };

  const openUrl = openExternalUrl;
  const copyPath = async () => {
    await navigator.clipboard.writeText(db?.path ?? '');
    toast.success(t('Caminho copiado!'));
  };
  const openDirectory = async () => {
    try {
      await openUrl(db?.directory ?? '');
      toast.success(t('Abrindo pasta...'));
    } catch (e) {
      console.error('[Settings] erro ao abrir pasta:', e);
      toast.error(t('Erro ao abrir pasta'));
    }
  };

  return { changeLanguage, changeNotificationsOn, pickFolder, save, restore, clearAll, openUrl, copyPath, openDirectory };
}
