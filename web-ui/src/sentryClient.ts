import { version } from '../package.json';

// The error-report client. Off unless a build names an endpoint; everything that leaves the
// machine is scrubbed of tokens and signed-address parameters first, and noise and repeats are
// dropped before sending.

export const DEDUP_TTL_MS = 15 * 60 * 1000;
export const REDACTED = '<redacted>';
export const OPAQUE_VALUE_MIN_LEN = 40;
export const SENSITIVE_QUERY_PARAMS: ReadonlySet<string> = new Set([
  'x-amz-signature',
  'x-amz-credential',
  'x-amz-security-token',
  'signature',
  'sig',
  'token',
  'access_token',
  'accesstoken',
  'id_token',
  'refresh_token',
  'api_key',
  'apikey',
  'key',
  'password',
  'secret',
  'auth',
  'authorization',
]);

const isOpaque = (value: string) =>
  value.length >= OPAQUE_VALUE_MIN_LEN && /^[A-Za-z0-9%+/=_.-]+$/.test(value) && /\d/.test(value);

/** The address with sensitive or opaque query values replaced; harmless pairs stay readable. */
export function scrubUrl(url: string): string {
  const at = url.indexOf('?');
  if (at < 0) return url;
  const query = url
    .slice(at + 1)
    .split('&')
    .map((pair) => {
      const eq = pair.indexOf('=');
      if (eq < 0) return pair;
      const name = pair.slice(0, eq);
      const value = pair.slice(eq + 1);
      if (value === '' || value === REDACTED) return pair;
      return SENSITIVE_QUERY_PARAMS.has(name.trim().toLowerCase()) || isOpaque(value) ? `${name}=${REDACTED}` : pair;
    })
    .join('&');
  return `${url.slice(0, at)}?${query}`;
}

const ADDRESS = /https?:\/\/[^\s"'<>\\)\]]+/g;

export function scrubUrlsInText(text: string): string {
  return text.replace(ADDRESS, (url) => scrubUrl(url));
}

const NOISE = [
  'banco não inicializado',
  'database não inicializado',
  'faça login primeiro',
  'not initialized',
  'timed out waiting for connection',
  'ao obter conexão',
  'ao pegar conexão',
  'máximo de tentativas de conexão ao banco',
  'nenhuma linha atualizada',
  'race condition esperada',
  'já está sendo processado',
  'aviso local, rede ou ausência de recurso',
  'upload falhou (aviso',
  'arquivo não encontrado',
  'foi deletado',
  'targetnotfound',
  'upload error notification',
  'network error',
  'failed to fetch',
  'load failed',
  'extension context invalidated',
  'aborterror',
  'the user aborted a request',
];
const NOT_FOUND_STATUS = /\bhttp(?:\/\d+(?:\.\d+)?)?\s*404\b|\bstatus\s*:?\s*404\b/;

/** Failures that are expected or not the program's own: never reported. */
export function isDropNoise(text: string): boolean {
  const lower = text.toLowerCase();
  return NOISE.some((n) => lower.includes(n)) || NOT_FOUND_STATUS.test(lower);
}

/** Ids, long numbers and query texts vary between repeats of one failure. */
export function normalizeForFingerprint(text: string): string {
  return text
    .replace(/[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}/gi, 'UUID')
    .replace(/\b\d{10,}\b/g, 'NUM')
    .replace(/\?[A-Za-z0-9_=&%-]+/g, '?Q');
}

interface StackFrame {
  filename?: string;
  function?: string;
  lineno?: number;
}
export interface ReportEvent {
  message?: string;
  exception?: { values?: { type?: string; value?: string; stacktrace?: { frames?: StackFrame[] } }[] };
  tags?: Record<string, unknown>;
}
export interface ReportHint {
  originalException?: unknown;
}

function eventText(event: ReportEvent, hint?: ReportHint): string | undefined {
  const original = hint?.originalException as { message?: unknown } | undefined;
  return (
    event.message ||
    event.exception?.values?.[0]?.value ||
    (typeof original?.message === 'string' ? original.message : undefined)
  );
}

export function eventFingerprint(event: ReportEvent): string {
  const first = event.exception?.values?.[0];
  const frames = (first?.stacktrace?.frames ?? [])
    .slice(0, 3)
    .map((f) => [f.filename ?? '', f.function ?? '', f.lineno ?? ''].join(':'))
    .join('|');
  return [
    event.message ? normalizeForFingerprint(event.message) : '',
    first?.type ?? '',
    first?.value ? normalizeForFingerprint(first.value) : '',
    frames,
  ]
    .filter((part) => part !== '')
    .join('|');
}

/** The check every event passes before it is sent: noise and repeats within 15 min are dropped. */
export function createEventFilter(now: () => number = Date.now) {
  const lastSent = new Map<string, number>();
  return <E extends ReportEvent>(event: E, hint?: ReportHint): E | null => {
    const text = eventText(event, hint);
    if (text && isDropNoise(text)) return null;
    const fingerprint = eventFingerprint(event);
    const t = now();
    const last = lastSent.get(fingerprint);
    if (last !== undefined && t - last < DEDUP_TTL_MS) return null;
    lastSent.set(fingerprint, t);
    return event;
  };
}

interface Breadcrumb {
  message?: string;
  data?: Record<string, unknown>;
}

const URL_FIELDS = ['url', 'from', 'to'] as const;

export function scrubBreadcrumb<B extends Breadcrumb>(crumb: B): B {
  const data = crumb.data ? { ...crumb.data } : undefined;
  for (const field of URL_FIELDS) {
    if (data && typeof data[field] === 'string') data[field] = scrubUrl(data[field] as string);
  }
  return {
    ...crumb,
    ...(crumb.message === undefined ? {} : { message: scrubUrlsInText(crumb.message) }),
    ...(data === undefined ? {} : { data }),
  };
}

export function osTag(userAgent: string): 'windows' | 'macos' | 'linux' | 'unknown' {
  const ua = userAgent.toLowerCase();
  if (ua.includes('windows')) return 'windows';
  if (ua.includes('macintosh') || ua.includes('mac os x')) return 'macos';
  if (ua.includes('linux') || ua.includes('x11') || ua.includes('android')) return 'linux';
  return 'unknown';
}

export interface ReportSettings {
  dsn?: string;
  release?: string;
  environment?: string;
  sampleRate?: number;
  tracesSampleRate?: number;
  dev?: boolean;
}

const rate = (value: string | undefined, fallback: number) => {
  const n = Number(value);
  return value !== undefined && value.trim() !== '' && Number.isFinite(n) ? n : fallback;
};

export function buildSettings(env: Record<string, string | boolean | undefined> = import.meta.env): Required<ReportSettings> {
  const dev = env.DEV === true;
  const text = (key: string) => (typeof env[key] === 'string' && (env[key] as string).trim() !== '' ? (env[key] as string).trim() : undefined);
  return {
    dsn: text('VITE_SENTRY_DSN') ?? '',
    release: text('VITE_SENTRY_RELEASE') ?? `app@${version}+local`,
    environment: text('VITE_SENTRY_ENVIRONMENT') ?? (dev ? 'development' : 'production'),
    sampleRate: rate(text('VITE_SENTRY_SAMPLE_RATE'), dev ? 0.1 : 1.0),
    tracesSampleRate: rate(text('VITE_SENTRY_TRACES_SAMPLE_RATE'), 0.01),
    dev,
  };
}

/** What the reports carry: their level, extra fields and the signed-in user. */
export type ReportLevel = 'fatal' | 'error' | 'warning' | 'info' | 'debug';

export interface CaptureOptions {
  level?: ReportLevel;
  contexts?: Record<string, Record<string, unknown>>;
  extra?: Record<string, unknown>;
  tags?: Record<string, string>;
}

export interface ReportUser {
  id: string;
  username?: string;
  email?: string;
}

/** What the facade needs of a started client. */
export interface ReportClient {
  captureException(error: unknown, options?: CaptureOptions): string;
  captureMessage(message: string, level: ReportLevel, options?: CaptureOptions): string;
  setUser(user: ReportUser | null): void;
}

let client: ReportClient | null = null;
let started = false;

export const reportClient = (): ReportClient | null => client;

/** Starts the client once per interface load; answers whether it is on. */
export async function initSentry(settings: Required<ReportSettings> = buildSettings()): Promise<boolean> {
  if (started) return client !== null;
  started = true;
  if (!settings.dsn) {
    console.warn('Sentry DSN não configurado — monitoramento desabilitado');
    return false;
  }
  try {
    const Sentry = await import('@sentry/browser');
    const filter = createEventFilter();
    Sentry.init({
      dsn: settings.dsn,
      release: settings.release,
      environment: settings.environment,
      sampleRate: settings.sampleRate,
      tracesSampleRate: settings.tracesSampleRate,
      // No personal data beyond the user the auth store sets.
      dataCollection: { userInfo: false, cookies: false, httpHeaders: false, httpBodies: [] },
      debug: false,
      sendClientReports: false,
      maxBreadcrumbs: 10,
      initialScope: { tags: { os: osTag(navigator.userAgent) } },
      defaultIntegrations: false,
      integrations: [
        Sentry.browserTracingIntegration(),
        // No console breadcrumbs (no integration for them is listed): console lines may carry
        // folder paths and file names.
        Sentry.breadcrumbsIntegration({ dom: true, history: true, fetch: true, xhr: true }),
        Sentry.globalHandlersIntegration({ onerror: true, onunhandledrejection: true }),
        Sentry.httpClientIntegration({ failedRequestStatusCodes: [[500, 599]] }),
        Sentry.linkedErrorsIntegration(),
        Sentry.dedupeIntegration(),
      ],
      beforeBreadcrumb: (crumb) => scrubBreadcrumb(crumb),
      beforeSend: (event, hint) => filter(event as ReportEvent, hint) as typeof event | null,
    });
    client = {
      captureException: (error, options) => Sentry.captureException(error, options),
      captureMessage: (message, level, options) => Sentry.captureMessage(message, { ...options, level }),
      setUser: (user) => Sentry.setUser(user ? { ...user } : null),
    };
    return true;
  } catch (e) {
    console.error('Erro ao inicializar Sentry:', e);
    client = null;
    return false;
  }
}
