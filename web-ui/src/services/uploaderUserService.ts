import { invoke } from '@/lib/shell';

export interface VersionInfo {
  min_version: string;
  recommended_version: string;
  latest_version: string;
  update_required: boolean;
  update_available: boolean;
  force_update: boolean;
  store_url: string | null;
  release_notes: string | null;
  feature_flags: Record<string, unknown>;
}

/** What the interface assumes when the report fails: it gates nothing. */
export const FALLBACK_VERSION_INFO: VersionInfo = {
  min_version: '1.0.0',
  recommended_version: '1.0.0',
  latest_version: '1.0.0',
  update_required: false,
  update_available: false,
  force_update: false,
  store_url: null,
  release_notes: null,
  feature_flags: {},
};

export const uploaderUserService = {
  /** The start-up report's version block; never fails. */
  async reportStartup(): Promise<VersionInfo> {
    try {
      return await invoke<VersionInfo>('report_info_to_api');
    } catch (e) {
      console.warn('[Startup] relatório de início falhou; versão não verificada:', e);
      return { ...FALLBACK_VERSION_INFO, feature_flags: {} };
    }
  },
};
