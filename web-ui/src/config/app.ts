import { version } from '../../package.json';

// Where the interface finds the web service and which build it is. The program serves the run's
// API base in the entry page's meta tag (the same base as the back end's), which wins over the
// build-time setting.

export const BUILTIN_API_URL = 'https://api.tovrel.com/api/';
export const BUILTIN_DASHBOARD_URL = 'https://app.tovrel.com';
export const API_BASE_META = 'tovrel-api-base';
/** The maker's public site, opened in the system browser. */
export const SITE_URL = 'https://tovrel.com';

export interface BuildSettings {
  meta?: string | null;
  apiUrl?: string;
  dashboardUrl?: string;
  environment?: string;
  dev?: boolean;
}

export interface AppConfig {
  API_URL: string;
  DASHBOARD_URL: string;
  APP_ENVIRONMENT: string;
  APP_VERSION: string;
  IS_DEV: boolean;
  IS_PRODUCTION: boolean;
}

const present = (value: string | null | undefined): value is string =>
  typeof value === 'string' && value.trim() !== '';

/** Trailing slashes cut, exactly one "/" appended. */
export function normalizeBaseUrl(url: string): string {
  return `${url.trim().replace(/\/+$/, '')}/`;
}

function validated(name: string, value: string): string {
  try {
    new URL(value);
  } catch {
    console.error(` URL inválida para ${name}:`, value);
    throw new Error(`Configuração inválida: ${name} deve ser uma URL válida. Recebido: ${value}`);
  }
  return value;
}

export function environmentOf(apiUrl: string, explicit?: string): string {
  if (present(explicit)) return explicit.trim();
  if (apiUrl.includes('localhost')) return 'local';
  if (apiUrl.includes('homologacao')) return 'homologacao';
  return 'production';
}

export function buildConfig(settings: BuildSettings): AppConfig {
  const source = present(settings.meta) ? settings.meta : present(settings.apiUrl) ? settings.apiUrl : BUILTIN_API_URL;
  const apiUrl = normalizeBaseUrl(validated('API_URL', source.trim()));
  const dashboardUrl = validated('DASHBOARD_URL', present(settings.dashboardUrl) ? settings.dashboardUrl.trim() : BUILTIN_DASHBOARD_URL);
  const environment = environmentOf(apiUrl, settings.environment);
  return {
    API_URL: apiUrl,
    DASHBOARD_URL: dashboardUrl,
    APP_ENVIRONMENT: environment,
    APP_VERSION: version,
    IS_DEV: settings.dev === true,
    IS_PRODUCTION: environment === 'production',
  };
}

function metaApiBase(): string | null {
  if (typeof document === 'undefined') return null;
  return document.querySelector(`meta[name="${API_BASE_META}"]`)?.getAttribute('content') ?? null;
}

export function logConfig(config: AppConfig): void {
  const colour = config.IS_PRODUCTION ? 'green' : 'orange';
  console.info(`%c📦 App Config [${config.APP_ENVIRONMENT.toUpperCase()}]`, `color: ${colour}; font-weight: bold`, {
    environment: config.APP_ENVIRONMENT,
    apiUrl: config.API_URL,
    dashboardUrl: config.DASHBOARD_URL,
    version: config.APP_VERSION,
    isDev: config.IS_DEV,
    isProduction: config.IS_PRODUCTION,
  });
  if (!config.IS_DEV && !config.IS_PRODUCTION) {
    console.warn(` ATENÇÃO: Aplicação buildada em modo NÃO-PRODUÇÃO! Ambiente: ${config.APP_ENVIRONMENT}, API: ${config.API_URL}`);
  }
}

export const appConfig: AppConfig = buildConfig({
  meta: metaApiBase(),
  apiUrl: import.meta.env.VITE_API_URL,
  dashboardUrl: import.meta.env.VITE_DASHBOARD_URL,
  environment: import.meta.env.VITE_APP_ENVIRONMENT,
  dev: import.meta.env.DEV,
});
logConfig(appConfig);

export const { API_URL, DASHBOARD_URL, APP_ENVIRONMENT, APP_VERSION, IS_PRODUCTION } = appConfig;
