import { QueryClientProvider } from '@tanstack/react-query';
import { Suspense, useCallback, useContext, useEffect, useRef, useState } from 'react';
import { BrowserRouter, Navigate, Route, Routes, useNavigate, useParams } from 'react-router-dom';
import { useTranslation } from 'react-i18next';
import { Toaster } from 'sonner';
import { startSeams } from '@/app/startSeams';
import { AlertBars } from '@/app/AlertBars';
import { AppHooks, NavigationListener } from '@/app/AppHooks';
import { AuthCheckContext, AuthGuard } from '@/app/AuthGuard';
import { BridgeSecretRefused } from '@/app/BridgeSecretRefused';
import { AppHeader } from '@/app/header/AppHeader';
import { PageLoader } from '@/components/PageLoader';
import { PendingFilesBanner } from '@/app/PendingFilesBanner';
import { EnvironmentBanner } from '@/app/EnvironmentBanner';
import { UpdateRequiredModal } from '@/app/UpdateRequiredModal';
import { onAutoFolderSettingsChange } from '@/hooks/useAutoFolder';
import i18n, { changeLocale, currentLocale } from '@/i18n';
import { syncLocaleWithBackend } from '@/i18n/backendBridge';
import { detectSystemLocale, hasUserChosenLocale, hydrateLocaleFromDB } from '@/i18n/storage';
import { lazyWithRetry } from '@/lib/lazyWithRetry';
import { queryClient } from '@/lib/queryClient';
import { uploaderUserService } from '@/services/uploaderUserService';
import { useAuthStore } from '@/store/authStore';
import { useVersionStore } from '@/store/versionStore';
import { initUserDatabase } from '@/services/databaseService';

export const INIT_USER_DB_TIMEOUT_MS = 90_000;

export type DbStatus = 'idle' | 'initializing' | 'ready' | 'error';

const Login = lazyWithRetry(() => import('@/pages/login/Login'));
const Albums = lazyWithRetry(() => import('@/pages/targetList/Albums'));
const Eventos = lazyWithRetry(() => import('@/pages/targetList/Eventos'));
const Target = lazyWithRetry(() => import('@/pages/target/TargetPage'));
const Monitorings = lazyWithRetry(() => import('@/pages/monitorings/Monitorings'));
const Settings = lazyWithRetry(() => import('@/pages/settings/Settings'));
const Logs = lazyWithRetry(() => import('@/pages/logs/Logs'));
const Queues = lazyWithRetry(() => import('@/pages/queues/Queues'));
const Metrics = lazyWithRetry(() => import('@/pages/metrics/Metrics'));
const NotificationCenter = lazyWithRetry(() => import('@/pages/notifications/NotificationCenter'));
const SystemLogs = lazyWithRetry(() => import('@/pages/logs/SystemLogs'));
const SelectAlbum = lazyWithRetry(() => import('@/pages/selectAlbum/SelectAlbum'));

// Once per interface lifetime, whatever remounts or sign-ins follow (effects may run twice).
export const appLifetime: { authCheck: Promise<void> | null; startupReported: boolean } = { authCheck: null, startupReported: false };

function useLanguageSync(): void {
  useEffect(() => {
    const apply = (code: string) => {
      document.documentElement.lang = code;
      void syncLocaleWithBackend(currentLocale());
    };
    apply(currentLocale());
    i18n.on('languageChanged', apply);
    if (!hasUserChosenLocale()) {
      void detectSystemLocale().then((code) => {
        if (code && code !== currentLocale()) void changeLocale(code);
      });
    }
    return () => i18n.off('languageChanged', apply);
  }, []);
}

interface DatabaseStart {
  status: DbStatus;
  error: string | null;
  retry(): void;
}

/** Opens the signed-in user's database; reruns only for a new sign-in, user id or retry. */
export function useDatabaseStart(): DatabaseStart {
  const user = useAuthStore((s) => s.user);
  const isAuthenticated = useAuthStore((s) => s.isAuthenticated);
  const [status, setStatus] = useState<DbStatus>('idle');
  const [error, setError] = useState<string | null>(null);
  const [attempt, setAttempt] = useState(0);
  const inFlight = useRef(false);
  const latestUser = useRef(user);
  latestUser.current = user;
  const userId = user ? String(user.id) : null;

  useEffect(() => {
    if (!isAuthenticated || userId === null) {
      setStatus('idle');
      setError(null);
      inFlight.current = false;
      return;
    }
    if (inFlight.current) return;
    inFlight.current = true;
    let cancelled = false;
    setStatus('initializing');
    setError(null);
    const current = latestUser.current!;
    initUserDatabase({ userId, userName: current.nome, userEmail: current.email }, INIT_USER_DB_TIMEOUT_MS).then(
      () => {
        if (cancelled) return;
        inFlight.current = false;
        setStatus('ready');
      },
      (e: Error) => {
        if (cancelled) return;
        inFlight.current = false;
        setStatus('error');
        setError(e.message);
      },
    );
    return () => {
      // A newer run owns the status from now on; this one's late answer changes nothing.
      cancelled = true;
      inFlight.current = false;
    };
  }, [isAuthenticated, userId, attempt]);

  const retry = useCallback(() => {
    setStatus('idle');
    setError(null);
    setAttempt((n) => n + 1);
  }, []);
  return { status, error, retry };
}

/** The steps that wait for the database, inside the router. */
function DatabaseSteps({ isDbReady }: { isDbReady: boolean }) {
  const navigate = useNavigate();
  const isAuthenticated = useAuthStore((s) => s.isAuthenticated);

  useEffect(() => {
    if (!isDbReady) return;
    void hydrateLocaleFromDB().then((code) => {
      if (code && code !== currentLocale()) void changeLocale(code);
    });
  }, [isDbReady]);

  useEffect(() => {
    if (!isDbReady || !isAuthenticated || appLifetime.startupReported) return;
    appLifetime.startupReported = true;
    const store = useVersionStore.getState();
    store.setLoading(true);
    void uploaderUserService.reportStartup().then((info) => useVersionStore.getState().setVersionInfo(info));
  }, [isDbReady, isAuthenticated]);

  useEffect(() => {
    if (!isDbReady) return;
    return startSeams.startNotifications();
  }, [isDbReady]);

  useEffect(() => {
    if (!isDbReady) return;
    const check = () => void startSeams.checkAutomaticFolder(navigate);
    check();
    i18n.on('languageChanged', check);
    const offSettings = onAutoFolderSettingsChange(check);
    return () => {
      i18n.off('languageChanged', check);
      offSettings();
    };
  }, [isDbReady, navigate]);

  return null;
}

function RootRoute() {
  const checking = useContext(AuthCheckContext);
  const isLoading = useAuthStore((s) => s.isLoading);
  const isAuthenticated = useAuthStore((s) => s.isAuthenticated);
  const user = useAuthStore((s) => s.user);
  if (checking) return <PageLoader />;
  if (isAuthenticated && user && !isLoading) return <Navigate to="/albums" replace />;
  // A sign-in in progress keeps the page and its fields.
  return <Login />;
}

function AlbumRedirect() {
  const { hashId } = useParams();
  return <Navigate to={`/upload/album/${hashId ?? ''}`} replace />;
}

function EventoRedirect() {
  const { hashId } = useParams();
  return <Navigate to={`/upload/evento/${hashId ?? ''}`} replace />;
}

export function AppRoutes({ db }: { db: DatabaseStart }) {
  const guarded = (page: JSX.Element) => (
    <AuthGuard isDbReady={db.status === 'ready'} dbError={db.error} onRetryDbInit={db.retry}>
      <AppHeader />
      {page}
    </AuthGuard>
  );
  return (
    <Routes>
      <Route path="/login" element={<Login />} />
      <Route path="/" element={<RootRoute />} />
      <Route path="/dashboard" element={<Navigate to="/albums" replace />} />
      <Route path="/albums" element={guarded(<Albums />)} />
      <Route path="/album/:hashId" element={<AlbumRedirect />} />
      <Route path="/evento/:hashId" element={<EventoRedirect />} />
      <Route path="/eventos" element={guarded(<Eventos />)} />
      <Route path="/upload/album/:albumId" element={guarded(<Target />)} />
      <Route path="/upload/evento/:eventoId" element={guarded(<Target />)} />
      <Route path="/monitorings" element={guarded(<Monitorings />)} />
      <Route path="/settings" element={guarded(<Settings />)} />
      <Route path="/logs" element={guarded(<Logs />)} />
      <Route path="/queues" element={guarded(<Queues />)} />
      <Route path="/notifications" element={guarded(<NotificationCenter />)} />
      <Route path="/metrics" element={guarded(<Metrics />)} />
      <Route path="/system-logs" element={guarded(<SystemLogs />)} />
      <Route path="/select-album" element={guarded(<SelectAlbum />)} />
      <Route path="/queue" element={<Navigate to="/queues" replace />} />
      <Route path="/monitor" element={<Navigate to="/monitorings" replace />} />
      <Route path="/logs/album/:albumId" element={guarded(<Logs />)} />
      <Route path="/logs/evento/:eventoId" element={guarded(<Logs />)} />
      <Route path="*" element={<Navigate to="/albums" replace />} />
    </Routes>
  );
}

/** The toasts, their close button and region named in the interface language. */
function AppToaster() {
  const { t } = useTranslation();
  return (
    <Toaster
      position="bottom-right"
      richColors
      closeButton
      containerAriaLabel={t('Notificações')}
      toastOptions={{ closeButtonAriaLabel: t('Fechar notificação') }}
    />
  );
}

export default function App() {
  // Running from the first render on, so no guard sends anyone away before the check.
  const [authChecking, setAuthChecking] = useState(true);
  const db = useDatabaseStart();
  const isDbReady = db.status === 'ready';
  useLanguageSync();

  useEffect(() => {
    appLifetime.authCheck ??= useAuthStore.getState().checkAuth();
    let mounted = true;
    void appLifetime.authCheck.finally(() => {
      if (mounted) setAuthChecking(false);
    });
    return () => {
      mounted = false;
    };
  }, []);

  return (
    <QueryClientProvider client={queryClient}>
      <EnvironmentBanner />
      <BrowserRouter>
        <AlertBars />
        <AppHooks isDbReady={isDbReady} />
        <NavigationListener />
        <DatabaseSteps isDbReady={isDbReady} />
        <AuthCheckContext.Provider value={authChecking}>
          <Suspense fallback={<PageLoader />}>
            <AppRoutes db={db} />
          </Suspense>
        </AuthCheckContext.Provider>
        <UpdateRequiredModal />
        <PendingFilesBanner />
        <AppToaster />
        <BridgeSecretRefused />
      </BrowserRouter>
    </QueryClientProvider>
  );
}
