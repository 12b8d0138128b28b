import axios, { type AxiosError, type AxiosInstance, type InternalAxiosRequestConfig } from 'axios';
import { API_URL } from '@/config/app';
import i18n from '@/i18n';
import { logger } from '@/lib/logging';
import { windowNavigation } from '@/lib/navigation';
import { invoke } from '@/lib/shell';

// The interface's one client of the web service. The token lives in the back end; this keeps an
// in-memory copy, dropped on every sign-out and every 401.

export const REQUEST_TIMEOUT_MS = 60_000;
export const LOGOUT_FLAG_MS = 2000;
export const AUTH_LOGOUT_EVENT = 'auth:logout';

/** What every failed call rejects with (a plain value, not an Error). */
export interface ApiError {
  message: string;
  errors?: unknown;
  status?: number;
  code?: string;
}

export function isApiError(value: unknown): value is ApiError {
  return (
    typeof value === 'object' &&
    value !== null &&
    !(value instanceof Error) &&
    typeof (value as ApiError).message === 'string' &&
    ('status' in value || 'code' in value)
  );
}

// The page's copy of the token, the read in flight, and whether an automatic sign-out is under way.
export const apiSession: { tokenCache: string | null; pendingRead: Promise<string | null> | null; logoutInProgress: boolean } = {
  tokenCache: null,
  pendingRead: null,
  logoutInProgress: false,
};

export function updateTokenCache(token: string | null): void {
  apiSession.tokenCache = token;
}

/** The token: the cache, else the one read in flight, else a new read of `get_token`. */
export function getToken(): Promise<string | null> {
  if (apiSession.tokenCache) return Promise.resolve(apiSession.tokenCache);
  if (apiSession.pendingRead) return apiSession.pendingRead;
  const read = invoke<unknown>('get_token')
    .then((value) => {
      const token = typeof value === 'string' && value !== '' ? value : null;
      // A token stored or removed meanwhile wins over this older read.
      if (apiSession.pendingRead === read) apiSession.tokenCache = token;
      return token;
    })
    .catch(() => null)
    .finally(() => {
      if (apiSession.pendingRead === read) apiSession.pendingRead = null;
    });
  apiSession.pendingRead = read;
  return read;
}

/** Drops the interface's copy, then the back end's; a failed `delete_token` is ignored. */
export async function removeToken(): Promise<void> {
  apiSession.tokenCache = null;
  apiSession.pendingRead = null;
  try {
    await invoke('delete_token');
  } catch (e) {
    logger.info('[API] delete_token falhou', { error: String(e) });
  }
}

export const stripLeadingSlashes = (path: string) => path.replace(/^\/+/, '');

const isAuthPath = (path: string) => path === 'login' || path === 'logout';

function connectionMessage(error: AxiosError): string {
  const code = error.code ?? '';
  const message = error.message ?? '';
  if (code === 'ECONNABORTED' || message.includes('timeout')) {
    return i18n.t('Tempo de conexão esgotado. Verifique sua internet e tente novamente.');
  }
  if (code === 'ENOTFOUND' || code === 'ECONNREFUSED' || message.includes('Network Error')) {
    return i18n.t('Não foi possível conectar ao servidor. Verifique sua internet.\n\nServidor: {{server}}', { server: API_URL });
  }
  if (message.includes('certificate') || message.includes('SSL')) {
    return i18n.t('Erro de certificado de segurança. Verifique a data/hora do sistema.');
  }
  return i18n.t('Erro de conexão com o servidor.\n\nServidor: {{server}}\nErro: {{error}}', { server: API_URL, error: message });
}

function replyMessage(data: unknown): string {
  const message = typeof data === 'object' && data !== null ? (data as { message?: unknown }).message : undefined;
  return typeof message === 'string' && message !== '' ? message : i18n.t('Erro ao comunicar com o servidor');
}

function retryAfter(headers: unknown): string {
  const read = (headers as { get?: (name: string) => unknown } | undefined)?.get?.('retry-after');
  const value = read ?? (headers as Record<string, unknown> | undefined)?.['retry-after'];
  return typeof value === 'string' && value.trim() !== '' ? value.trim() : typeof value === 'number' ? String(value) : '60';
}

/** The message a failure shows: the service's own text as it wrote it, else ours in the interface language. */
export function toApiError(error: AxiosError): ApiError {
  const response = error.response;
  let message = response ? replyMessage(response.data) : connectionMessage(error);
  const status = response?.status;
  if (status === 429) message = i18n.t('Muitas requisições. Tente novamente em {{seconds}} segundos.', { seconds: retryAfter(response?.headers) });
  else if (status === 404) message = i18n.t('Recurso não encontrado.');
  else if (status === 500) message = i18n.t('Erro no servidor. Tente novamente mais tarde.');
  const errors = typeof response?.data === 'object' && response.data !== null ? (response.data as { errors?: unknown }).errors : undefined;
  return {
    message,
    ...(errors !== undefined ? { errors } : {}),
    ...(status !== undefined ? { status } : {}),
    ...(error.code ? { code: error.code } : {}),
  };
}

async function onUnauthorized(path: string): Promise<void> {
  const isAuthEndpoint = isAuthPath(path);
  logger.warn('🚨 DESCONEXÃO AUTOMÁTICA DETECTADA:', { url: path, timestamp: new Date().toISOString(), isAuthEndpoint });
  await removeToken();
  if (isAuthEndpoint || apiSession.logoutInProgress) return;
  apiSession.logoutInProgress = true;
  setTimeout(() => {
    apiSession.logoutInProgress = false;
  }, LOGOUT_FLAG_MS);
  window.dispatchEvent(new Event(AUTH_LOGOUT_EVENT));
  const here = windowNavigation.path();
  if (here !== '/login' && here !== '/') windowNavigation.load('/');
}

export function createApiClient(): AxiosInstance {
  const client = axios.create({
    baseURL: API_URL,
    timeout: REQUEST_TIMEOUT_MS,
    maxRedirects: 5,
    headers: { 'Content-Type': 'application/json', Accept: 'application/json' },
    validateStatus: (status) => status >= 200 && status < 300,
  });

  client.interceptors.request.use(async (config: InternalAxiosRequestConfig) => {
    const path = stripLeadingSlashes(config.url ?? '');
    config.url = path;
    const method = (config.method ?? 'get').toUpperCase();
    // The sign-in body holds the password.
    logger.debug(`[API] ${method} ${path}`, path === 'login' ? undefined : { body: config.data });
    const token = await getToken();
    if (token) config.headers.set('Authorization', `Bearer ${token}`);
    return config;
  });

  client.interceptors.response.use(
    (response) => {
      logger.debug(`[API] ${(response.config.method ?? 'get').toUpperCase()} ${response.config.url} → ${response.status}`);
      return response;
    },
    async (error: unknown) => {
      // A request replaced by a newer one is nobody's failure.
      if (axios.isCancel(error) || !axios.isAxiosError(error)) throw error;
      const config = error.config;
      const path = stripLeadingSlashes(config?.url ?? '');
      const response = error.response;
      const code = error.code ?? 'NO_CODE';
      logger.error(
        `[API] Falha em ${path} (${code}): ${response ? `HTTP ${response.status}` : 'Verifique sua conexão com a internet'}`,
        {
          path,
          url: `${config?.baseURL ?? ''}${path}`,
          method: (config?.method ?? 'get').toUpperCase(),
          status: response?.status,
          statusText: response?.statusText,
          code,
          message: error.message,
          response: response?.data,
        },
      );
      if (response?.status === 401) await onUnauthorized(path);
      throw toApiError(error);
    },
  );
  return client;
}

export const apiClient = createApiClient();
