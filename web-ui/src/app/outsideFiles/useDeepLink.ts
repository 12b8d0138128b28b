import { useCallback, useEffect, useRef, useState } from 'react';
import { useLocation, useNavigate } from 'react-router-dom';
import { toast } from 'sonner';
import i18n from '@/i18n';
import {
  DEEP_LINK_TEST_KEY,
  folderIdOf,
  isPageInUse,
  type LinkPayload,
  sendToAlbumChoice,
  storePendingLink,
} from '@/lib/pendingFiles';
import type { OutsideFilesOptions } from './useCliArgs';
import { handleDeepLink } from '@/services/systemService';

// i18n-dynamic: a t() outside React; its literal keys are collected
const t = (key: string, options?: Record<string, unknown>) => i18n.t(key, options);

interface DeepLinkReply {
  files?: unknown;
  target_id?: string | null;
  folder_id?: string | null;
  recursive?: boolean;
}

/**
 * Upload links. The command-line list is the command-line hook's alone: reading it here too
 * would hand the same files over twice.
 */
export function useDeepLink({ isDbReady, isAuthenticated }: OutsideFilesOptions) {
  const navigate = useNavigate();
  const location = useLocation();
  const [pending, setPending] = useState<LinkPayload | null>(null);
  const path = useRef(location.pathname);
  path.current = location.pathname;

  useEffect(() => {
    const link = localStorage.getItem(DEEP_LINK_TEST_KEY);
    if (!link) return;
    localStorage.removeItem(DEEP_LINK_TEST_KEY);
    handleDeepLink<DeepLinkReply>(link).then(
      (reply) => {
        const files = Array.isArray(reply?.files) ? reply.files.filter((f): f is string => typeof f === 'string') : [];
        const payload: LinkPayload = { files, recursive: reply?.recursive === true };
        if (typeof reply?.folder_id === 'string') payload.folder_id = reply.folder_id;
        setPending(payload);
      },
      (e) => console.error('[DeepLink] erro ao processar link:', e),
    );
  }, []);

  useEffect(() => {
    if (!pending || pending.files.length === 0) return;
    if (!isAuthenticated) {
      storePendingLink(pending);
      toast.info(t('Faça login para continuar o upload dos arquivos'));
      if (path.current !== '/login' && path.current !== '/') navigate('/login');
      setPending(null);
      return;
    }
    if (!isDbReady) return;
    storePendingLink(pending);
    setPending(null);
    if (isPageInUse(path.current)) return;
    const folderId = folderIdOf(pending.folder_id);
    sendToAlbumChoice(
      { files: pending.files, ...(folderId !== undefined ? { folderId } : {}), recursive: pending.recursive, source: 'deep-link' },
      navigate,
    );
  }, [pending, isAuthenticated, isDbReady, navigate]);

  const testDeepLink = useCallback((paths: string[], albumId?: string) => {
    const link = `tovrel://upload?files=${paths.join(',')}${albumId ? `&album=${albumId}` : ''}`;
    localStorage.setItem(DEEP_LINK_TEST_KEY, link);
    window.location.reload();
  }, []);

  return { testDeepLink, hasPendingFiles: pending !== null };
}
