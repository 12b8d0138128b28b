import { useCallback, useEffect, useRef } from 'react';
import { useLocation, useNavigate } from 'react-router-dom';
import { toast } from 'sonner';
import i18n from '@/i18n';
import { isPageInUse, sendToAlbumChoice, storePendingCliFiles } from '@/lib/pendingFiles';
import { listen, type UnlistenFn } from '@/lib/shell';
import { getCliArgs } from '@/services/systemService';

// i18n-dynamic: a t() outside React; its literal keys are collected
const t = (key: string, options?: Record<string, unknown>) => i18n.t(key, options);

export interface OutsideFilesOptions {
  isDbReady: boolean;
  isAuthenticated: boolean;
}

// The program answers the same start-up list for its whole life; once stored or handed to the
// album choice it is not handed over again in this window.
export const cliArgsWindow = { startupListHandled: false };

const asList = (value: unknown): string[] => (Array.isArray(value) ? value.filter((v): v is string => typeof v === 'string' && v !== '') : []);

/** Listens to `event` until the returned cleanup runs (also when that comes before the listener). */
function subscribe(event: string, callback: (payload: unknown) => void): () => void {
  let active = true;
  let unlisten: UnlistenFn | undefined;
  listen(event, ({ payload }) => callback(payload)).then(
    (stop) => {
      if (active) unlisten = stop;
      else stop();
    },
    (e) => console.error('[CliArgs] erro ao registrar listener:', e),
  );
  return () => {
    active = false;
    unlisten?.();
  };
}

/** Paths after --upload on this program's command line or on a second launch. */
export function useCliArgs({ isDbReady, isAuthenticated }: OutsideFilesOptions) {
  const navigate = useNavigate();
  const location = useLocation();
  const current = useRef({ isDbReady, isAuthenticated, path: location.pathname, navigate });
  current.current = { isDbReady, isAuthenticated, path: location.pathname, navigate };

  /** Answers whether the list was dealt with (stored or handed over). */
  const process = useCallback((paths: string[]): boolean => {
    if (paths.length === 0) return true;
    const now = current.current;
    if (!now.isAuthenticated) {
      storePendingCliFiles(paths);
      toast.info(t('Faça login para continuar o upload dos arquivos'));
      if (now.path !== '/login' && now.path !== '/') now.navigate('/login');
      return true;
    }
    if (!now.isDbReady) return false;
    storePendingCliFiles(paths);
    if (isPageInUse(now.path)) return true;
    sendToAlbumChoice({ files: paths, recursive: false, source: 'cli' }, now.navigate);
    toast.info(t('{{count}} arquivo(s) adicionado(s) via linha de comando', { count: paths.length }));
    return true;
  }, []);

  useEffect(() => {
    if (cliArgsWindow.startupListHandled) return;
    let active = true;
    getCliArgs().then(
      (list) => {
        if (!active || cliArgsWindow.startupListHandled) return;
        if (process(asList(list))) cliArgsWindow.startupListHandled = true;
      },
      (e) => console.error('[CliArgs] erro ao ler argumentos:', e),
    );
    return () => {
      active = false;
    };
  }, [isAuthenticated, isDbReady, process]);

  useEffect(() => subscribe('cli-args-received', (payload) => void process(asList(payload))), [process]);

  // A later launch left out names that are not text (not UTF-8): the user learns how many.
  useEffect(
    () =>
      subscribe('cli-args-refused', (payload) => {
        const count = (payload as { count?: unknown } | null)?.count;
        if (typeof count === 'number' && count > 0) {
          toast.warning(t('{{count}} argumento(s) recusado(s): o nome não é texto UTF-8', { count }));
        }
      }),
    [],
  );

  const testCliArgs = useCallback((paths: string[]) => {
    storePendingCliFiles(paths);
    window.location.reload();
  }, []);

  return { testCliArgs };
}
