// Settings kept as text preferences of the user's database ("true"/"false" for booleans).

export const AUTO_FOLDER_PREFERENCE_KEYS = {
  ENABLED: 'auto_folder_enabled',
  PATH: 'auto_folder_path',
  INCLUDE_SUBDIRS: 'auto_folder_include_subdirs',
} as const;

export const UPLOADER_UPLOAD_PREFERENCE_KEYS = {
  REPLACE_SAME_NAME_ON_UPLOAD: 'upload_replace_same_name',
  LOCAL_CHECKSUM_DEDUPE: 'upload_local_checksum_dedupe',
} as const;

export interface AutoFolderSettings {
  enabled: boolean;
  folderPath: string;
  includeSubdirs: boolean;
}

export const DEFAULT_AUTO_FOLDER_SETTINGS: AutoFolderSettings = { enabled: false, folderPath: '', includeSubdirs: true };

export interface ValidationFlags {
  exists: boolean;
  is_directory: boolean;
  readable: boolean;
  writable: boolean;
}

export interface FolderValidationResult {
  valid: boolean;
  error?: string;
  flags: ValidationFlags;
}

export interface AutoFolderValidationState {
  isValid: boolean;
  isValidating: boolean;
  lastValidation: Date | null;
  validationResult: FolderValidationResult | null;
}

export const DEFAULT_VALIDATION_STATE: AutoFolderValidationState = {
  isValid: false,
  isValidating: false,
  lastValidation: null,
  validationResult: null,
};

export interface UploaderUploadSettings {
  replaceSameNameOnUpload: boolean;
  verifyLocalDuplicatesByChecksum: boolean;
}

export const DEFAULT_UPLOADER_UPLOAD_SETTINGS: UploaderUploadSettings = {
  replaceSameNameOnUpload: false,
  verifyLocalDuplicatesByChecksum: false,
};

/** Only the text "true" is true; an unset value takes the default. */
export function readBooleanPreference(value: string | null | undefined, unset: boolean): boolean {
  return value === null || value === undefined ? unset : value === 'true';
}

export interface NotificationAdvancedSettings {
  batchWindowSecs: number;
}

export const NOTIFICATION_ADVANCED_DEFAULTS = {
  BATCH_WINDOW_SECS: 30,
  MIN_BATCH_WINDOW_SECS: 5,
  MAX_BATCH_WINDOW_SECS: 300,
} as const;

export const NOTIFICATION_ADVANCED_PREFERENCE_KEYS = {
  BATCH_WINDOW_SECS: 'notification_batch_window_secs',
} as const;
