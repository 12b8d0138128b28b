import { create } from 'zustand';

// Mirrors the back end's disk-full flag, its only source.
interface SystemAlertState {
  diskFull: boolean;
  setDiskFull(active: boolean): void;
  reset(): void;
}

export const useSystemAlertStore = create<SystemAlertState>()((set) => ({
  diskFull: false,
  setDiskFull: (active) => set({ diskFull: active }),
  reset: () => set({ diskFull: false }),
}));
