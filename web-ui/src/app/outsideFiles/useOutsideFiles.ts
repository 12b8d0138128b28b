import { useEffect } from 'react';
import { useAuthStore } from '@/store/authStore';
import { useCliArgs } from './useCliArgs';
import { useDeepLink } from './useDeepLink';
import { guardWindowDrops } from '@/hooks/useFileDrop';

/** Files from outside the window, for its whole life. */
export function useOutsideFiles(isDbReady: boolean): void {
  const isAuthenticated = useAuthStore((s) => s.isAuthenticated);
  useCliArgs({ isDbReady, isAuthenticated });
  useDeepLink({ isDbReady, isAuthenticated });
  useEffect(() => guardWindowDrops(), []);
}
