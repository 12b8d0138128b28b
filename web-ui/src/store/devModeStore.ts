import { create } from 'zustand';
import { createJSONStorage, persist } from 'zustand/middleware';

export const DEV_MODE_STORAGE_KEY = 'tovrel-dev-mode';

interface DevModeState {
  isActive: boolean;
  activatedAt: string | null;
  activate(): void;
  deactivate(): void;
}

export const useDevModeStore = create<DevModeState>()(
  persist(
    (set) => ({
      isActive: false,
      activatedAt: null,
      activate: () => set({ isActive: true, activatedAt: new Date().toISOString() }),
      deactivate: () => set({ isActive: false, activatedAt: null }),
    }),
    {
      name: DEV_MODE_STORAGE_KEY,
      storage: createJSONStorage(() => localStorage),
      partialize: ({ isActive, activatedAt }) => ({ isActive, activatedAt }),
    },
  ),
);
