// What the settings page edits, and the hooks and services it works through.

export const DEFAULT_BATCH_WINDOW_SECS = 30;
export const CLEAR_ALL_DELAY_MS = 1000;

export interface AutoFolderValues {
  enabled: boolean;
  folderPath: string;
  includeSubdirs: boolean;
}
export interface UploadValues {
  replaceSameNameOnUpload: boolean;
  verifyLocalDuplicatesByChecksum: boolean;
}
interface FolderValidation {
  isValid: boolean;
  validationResult: { valid: boolean; error?: string } | null;
}

/** The hooks and services the page works through. */
export interface SettingsDeps {
  devMode: { isActive: boolean; deactivate(): void };
  user: { id: number | string; nome: string; email: string } | null;
  autoFolder: {
    settings: AutoFolderValues;
    validationState: FolderValidation;
    isLoading: boolean;
    saveSettings(next: AutoFolderValues, options?: { quiet?: boolean }): Promise<boolean>;
    validateFolder(path: string, showToast?: boolean): Promise<boolean>;
  };
  upload: { settings: UploadValues; isLoading: boolean; saveSettings(next: UploadValues): Promise<boolean> };
  advanced: { settings: { batchWindowSecs: number }; isLoading: boolean; saveSettings(next: { batchWindowSecs: number }): Promise<boolean> };
  /** Normalises the entered window and makes it the listener's fetch delay. */
  setListenerDelaySecs(entered: unknown): void;
  clearAllDataAndExit(): Promise<void>;
}
