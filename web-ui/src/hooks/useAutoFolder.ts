import { useCallback, useEffect, useState } from 'react';
import { toast } from 'sonner';
import i18n from '@/i18n';
import { getErrorMessage, tError } from '@/lib/errorMessage';
import { useAuthStore } from '@/store/authStore';
import { useMonitorStore } from '@/store/monitorStore';
import type { TargetType } from '@/types/monitorKey';
import {
  AUTO_FOLDER_PREFERENCE_KEYS as KEYS,
  type AutoFolderSettings,
  type AutoFolderValidationState,
  DEFAULT_AUTO_FOLDER_SETTINGS,
  DEFAULT_VALIDATION_STATE,
  type FolderValidationResult,
  readBooleanPreference,
} from '@/types/settings';
import { validateAutoFolder as validateAutoFolderPath } from '@/services/monitoringService';
import { getPreference, setPreference } from '@/services/preferenceService';

// One folder applied with one click to any album or event. Its settings and the last validation
// are cached for the whole window and belong to one user; a quiet validation of the path checked
// last is answered from the cache.

// i18n-dynamic: a t() outside React; its literal keys are collected
const t = (key: string, options?: Record<string, unknown>) => i18n.t(key, options);

export interface SignedInIdentity {
  isAuthenticated: boolean;
  userId: string | null;
}

const settingsListeners = new Set<() => void>();

/** Calls `listener` after every save that changed the automatic folder's settings. */
export function onAutoFolderSettingsChange(listener: () => void): () => void {
  settingsListeners.add(listener);
  return () => void settingsListeners.delete(listener);
}

const sameSettings = (a: AutoFolderSettings | null, b: AutoFolderSettings) =>
  a !== null && a.enabled === b.enabled && a.folderPath === b.folderPath && a.includeSubdirs === b.includeSubdirs;

const cache: {
  userId: string | null;
  settings: AutoFolderSettings | null;
  validation: AutoFolderValidationState | null;
  validatedPath: string | null;
  inFlight: Promise<AutoFolderSettings> | null;
} = { userId: null, settings: null, validation: null, validatedPath: null, inFlight: null };

function forgetValues(): void {
  cache.settings = null;
  cache.validation = null;
  cache.validatedPath = null;
  cache.inFlight = null;
}

/** At sign-out: the cache of no user. */
export function clearAutoFolderCache(): void {
  forgetValues();
  cache.userId = null;
}

/** Validates a folder and caches the result for its path; quiet calls reuse the last one. */
export async function validateAutoFolder(path: string, showToast = true): Promise<AutoFolderValidationState> {
  if (!path) {
    cache.validation = null;
    cache.validatedPath = null;
    return DEFAULT_VALIDATION_STATE;
  }
  if (!showToast && cache.validatedPath === path && cache.validation) return cache.validation;
  let state: AutoFolderValidationState;
  try {
    const result = await validateAutoFolderPath<FolderValidationResult>(path);
    state = { isValid: result?.valid === true, isValidating: false, lastValidation: new Date(), validationResult: result };
    if (!state.isValid && showToast) {
      const reason = result?.error ? t(result.error, { defaultValue: result.error }) : t('Erro desconhecido');
      toast.error(t('Pasta inválida: {{reason}}', { reason }));
    }
  } catch (e) {
    state = {
      isValid: false,
      isValidating: false,
      lastValidation: new Date(),
      validationResult: {
        valid: false,
        error: getErrorMessage(e, t('Erro ao validar pasta')),
        flags: { exists: false, is_directory: false, readable: false, writable: false },
      },
    };
    if (showToast) toast.error(tError(e, 'Erro ao validar pasta'));
  }
  cache.validation = state;
  cache.validatedPath = path;
  return state;
}

async function readSettings(): Promise<AutoFolderSettings> {
  const enabled = await getPreference(KEYS.ENABLED);
  const path = await getPreference(KEYS.PATH);
  const subdirs = await getPreference(KEYS.INCLUDE_SUBDIRS);
  return {
    enabled: readBooleanPreference(enabled, false),
    folderPath: path ?? '',
    includeSubdirs: readBooleanPreference(subdirs, true),
  };
}

/** Settings and validation of the automatic folder for this user, from the cache unless forced. */
export async function loadAutoFolder(
  options: { force?: boolean; userId?: string | null } = {},
): Promise<{ settings: AutoFolderSettings; validation: AutoFolderValidationState }> {
  const userId = options.userId ?? null;
  if (userId === null) {
    clearAutoFolderCache();
    return { settings: DEFAULT_AUTO_FOLDER_SETTINGS, validation: DEFAULT_VALIDATION_STATE };
  }
  if (cache.userId !== userId) {
    forgetValues();
    cache.userId = userId;
  }
  if (!options.force && cache.settings) {
    return { settings: cache.settings, validation: cache.validation ?? DEFAULT_VALIDATION_STATE };
  }
  if (!options.force && cache.inFlight) {
    const settings = await cache.inFlight;
    return { settings, validation: cache.validation ?? DEFAULT_VALIDATION_STATE };
  }
  const load = (async () => {
    const settings = await readSettings();
    // A load that finished after a change of user belongs to nobody.
    if (cache.userId !== userId) return settings;
    cache.settings = settings;
    if (settings.enabled && settings.folderPath) await validateAutoFolder(settings.folderPath, false);
    else {
      cache.validation = null;
      cache.validatedPath = null;
    }
    return settings;
  })();
  cache.inFlight = load;
  try {
    const settings = await load;
    return { settings, validation: cache.validation ?? DEFAULT_VALIDATION_STATE };
  } finally {
    if (cache.inFlight === load) cache.inFlight = null;
  }
}

export interface ApplyTarget {
  type: TargetType;
  id: string;
  title: string;
}

/** The automatic folder of the signed-in user (or of the identity given, in tests). */
export function useAutoFolder(identity?: SignedInIdentity) {
  const signedInUser = useAuthStore((s) => s.user);
  const signedIn = useAuthStore((s) => s.isAuthenticated);
  const [settings, setSettings] = useState<AutoFolderSettings>(cache.settings ?? DEFAULT_AUTO_FOLDER_SETTINGS);
  const [validationState, setValidationState] = useState<AutoFolderValidationState>(cache.validation ?? DEFAULT_VALIDATION_STATE);
  const [isLoading, setIsLoading] = useState(false);

  const loadSettings = useCallback(
    async (options: { force?: boolean; userId?: string | null } = {}): Promise<AutoFolderSettings | undefined> => {
      if (!options.userId) {
        clearAutoFolderCache();
        setSettings(DEFAULT_AUTO_FOLDER_SETTINGS);
        setValidationState(DEFAULT_VALIDATION_STATE);
        setIsLoading(false);
        return DEFAULT_AUTO_FOLDER_SETTINGS;
      }
      setIsLoading(true);
      try {
        const loaded = await loadAutoFolder(options);
        setSettings(loaded.settings);
        setValidationState(loaded.validation);
        return loaded.settings;
      } catch (e) {
        console.error('[AutoFolder] erro ao carregar configurações:', e);
        return undefined;
      } finally {
        setIsLoading(false);
      }
    },
    [],
  );

  const validateFolder = useCallback(async (path: string, showToast = true): Promise<boolean> => {
    if (path && (showToast || cache.validatedPath !== path)) setValidationState((s) => ({ ...s, isValidating: true }));
    const state = await validateAutoFolder(path, showToast);
    setValidationState(state);
    return state.isValid;
  }, []);

  const saveSettings = useCallback(
    async (next: AutoFolderSettings, options: { quiet?: boolean } = {}): Promise<boolean> => {
      if (next.enabled && next.folderPath) {
        if (!(await validateFolder(next.folderPath, true))) {
          toast.error(t('Corrija a pasta antes de habilitar'));
          return false;
        }
      }
      try {
        await setPreference(KEYS.ENABLED, String(next.enabled));
        await setPreference(KEYS.PATH, next.folderPath);
        await setPreference(KEYS.INCLUDE_SUBDIRS, String(next.includeSubdirs));
      } catch (e) {
        console.error('[AutoFolder] erro ao salvar configurações:', e);
        toast.error(tError(e, 'Erro ao salvar configurações'));
        return false;
      }
      const before = cache.settings;
      cache.settings = next;
      setSettings(next);
      if (!next.enabled) {
        cache.validation = null;
        cache.validatedPath = null;
        setValidationState(DEFAULT_VALIDATION_STATE);
      }
      // A page that saves more than this shows one toast of its own for the whole save.
      if (!options.quiet) toast.success(t('Configurações salvas com sucesso'));
      if (!sameSettings(before, next)) for (const listener of settingsListeners) listener();
      return true;
    },
    [validateFolder],
  );

  const applyToTarget = useCallback(
    async (target: ApplyTarget, includeSubdirs?: boolean): Promise<boolean> => {
      if (!settings.enabled || !settings.folderPath) {
        toast.error(t('Pasta automática não configurada'));
        return false;
      }
      if (!validationState.isValid) {
        toast.error(t('Pasta automática inválida. Verifique as configurações.'));
        return false;
      }
      const subdirs = includeSubdirs ?? settings.includeSubdirs ?? true;
      try {
        const monitor = useMonitorStore.getState();
        await monitor.addTarget(target);
        const key = monitor.getTargetKey(target);
        await useMonitorStore.getState().setFolder(settings.folderPath, subdirs, key);
        if (!(await useMonitorStore.getState().startMonitoring(key, { silent: false, verifyInServer: true }))) return false;
        toast.success(t('Monitoramento iniciado com a pasta automática.'));
        return true;
      } catch (e) {
        console.error('[AutoFolder] erro ao aplicar pasta automática:', e);
        toast.error(tError(e, 'Erro ao iniciar monitoramento com a pasta automática'));
        return false;
      }
    },
    [settings, validationState],
  );

  const isAuthenticated = identity ? identity.isAuthenticated : signedIn;
  const userId = identity ? identity.userId : signedInUser ? String(signedInUser.id) : null;
  useEffect(() => {
    if (!isAuthenticated || !userId) void loadSettings({ userId: null });
    else void loadSettings({ force: true, userId });
  }, [isAuthenticated, userId, loadSettings]);

  return { settings, validationState, isLoading, loadSettings, saveSettings, validateFolder, applyToTarget };
}

/**
 * The start's check: an enabled automatic folder that no longer validates is reported once per
 * call, with a way to the settings.
 */
export async function checkAutomaticFolder(userId: string | null, openSettings: () => void): Promise<void> {
  if (!userId) return;
  try {
    const { settings, validation } = await loadAutoFolder({ userId });
    if (!settings.enabled || !settings.folderPath || validation.isValid) return;
    toast.warning(t('Pasta automática está inacessível. Verifique as configurações.'), {
      duration: 6000,
      action: { label: t('Configurações'), onClick: openSettings },
    });
  } catch (e) {
    console.error('[AutoFolder] erro ao verificar pasta automática:', e);
  }
}
