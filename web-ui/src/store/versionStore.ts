import { create } from 'zustand';
import type { VersionInfo } from '@/services/uploaderUserService';

interface VersionState {
  versionInfo: VersionInfo | null;
  isLoading: boolean;
  error: string | null;
  dismissedUpdateBanner: boolean;
  setVersionInfo(info: VersionInfo): void;
  setLoading(loading: boolean): void;
  setError(error: string): void;
  dismissUpdateBanner(): void;
  reset(): void;
}

const initial = { versionInfo: null, isLoading: false, error: null, dismissedUpdateBanner: false };

export const useVersionStore = create<VersionState>()((set) => ({
  ...initial,
  setVersionInfo: (versionInfo) => set({ versionInfo, isLoading: false, error: null }),
  setLoading: (isLoading) => set({ isLoading }),
  setError: (error) => set({ error, isLoading: false }),
  dismissUpdateBanner: () => set({ dismissedUpdateBanner: true }),
  reset: () => set(initial),
}));
