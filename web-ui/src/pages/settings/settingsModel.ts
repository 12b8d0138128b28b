import { tKey } from '@/i18n/keys';
import type { SupportedLocale } from '@/i18n/storage';

// The settings page's switches kept in local storage, and its fixed texts and links.

export const NOTIFICATIONS_SWITCH_KEY = 'tovrel_notifications';
export const NOTIFICATION_KINDS_KEY = 'tovrel_notification_preferences';

export const NOTIFICATION_SWITCHES = [
  { key: 'discovered', label: tKey('Arquivos Descobertos'), on: true },
  { key: 'enqueued', label: tKey('Adicionados à Fila'), on: true },
  { key: 'uploading', label: tKey('Upload em Progresso'), on: false },
  { key: 'completed', label: tKey('Uploads Concluídos ✓'), on: true },
  { key: 'error', label: tKey('Erros ✗'), on: true },
  { key: 'duplicate', label: tKey('Arquivos Duplicados'), on: false },
  { key: 'invalid', label: tKey('Arquivos Inválidos'), on: true },
  { key: 'sound', label: tKey('Som (em breve)'), on: false },
  { key: 'system', label: tKey('Notificações Nativas do Sistema (em background)'), on: true },
] as const;

export type NotificationSwitchKey = (typeof NOTIFICATION_SWITCHES)[number]['key'];
export type NotificationSwitches = Record<NotificationSwitchKey, boolean>;

export const KIND_SWITCH_COUNT = 7;

export function defaultNotificationSwitches(): NotificationSwitches {
  return Object.fromEntries(NOTIFICATION_SWITCHES.map((s) => [s.key, s.on])) as NotificationSwitches;
}

function readItem(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

/** A stored JSON boolean, else on. */
export function readNotificationsOn(): boolean {
  const stored = readItem(NOTIFICATIONS_SWITCH_KEY);
  if (stored === null) return true;
  try {
    const value: unknown = JSON.parse(stored);
    return typeof value === 'boolean' ? value : true;
  } catch {
    return true;
  }
}

export function readNotificationSwitches(): NotificationSwitches {
  const switches = defaultNotificationSwitches();
  const stored = readItem(NOTIFICATION_KINDS_KEY);
  if (stored === null) return switches;
  try {
    const parsed = JSON.parse(stored) as Record<string, unknown>;
    for (const { key } of NOTIFICATION_SWITCHES) {
      if (typeof parsed?.[key] === 'boolean') switches[key] = parsed[key] as boolean;
    }
  } catch (e) {
    console.error('[Settings] preferências de notificação ilegíveis:', e);
  }
  return switches;
}

export function writeNotificationsOn(on: boolean): void {
  localStorage.setItem(NOTIFICATIONS_SWITCH_KEY, JSON.stringify(on));
}

export function writeNotificationSwitches(switches: NotificationSwitches): void {
  const ordered = Object.fromEntries(NOTIFICATION_SWITCHES.map(({ key }) => [key, switches[key]]));
  localStorage.setItem(NOTIFICATION_KINDS_KEY, JSON.stringify(ordered));
}

export const LANGUAGE_OPTIONS: readonly { code: SupportedLocale; label: string }[] = [
  { code: 'pt', label: 'Português (Brasil)' },
  { code: 'en', label: 'English' },
  { code: 'es', label: 'Español' },
  { code: 'fr', label: 'Français' },
  { code: 'it', label: 'Italiano' },
];

const PLATFORMS: Record<string, string> = { macos: 'macOS', windows: 'Windows', linux: 'Linux' };

export function platformLabel(os: string | null | undefined): string {
  if (!os) return 'N/A';
  return PLATFORMS[os] ?? os;
}

export const SUPPORT_URL = encodeURI('https://tovrel.com/links/ajuda-email?text=Olá+estou+usando+uploader+e+preciso+de+ajuda');
export const DB_BROWSER_URL = 'https://sqlitebrowser.org/';

/** The clear-all warning, one translated part per line. */
export const CLEAR_ALL_PARTS = [
  tKey('Esta ação irá DELETAR PERMANENTEMENTE:'),
  '',
  tKey('• Banco de dados inteiro (tovrel.db)'),
  tKey('• Todas as filas de upload'),
  tKey('• Todas as pastas monitoradas'),
  tKey('• Todos os logs de upload'),
  tKey('• Todas as preferências'),
  tKey('• Todo o cache local'),
  tKey('• Suas credenciais de login'),
  '',
  tKey('O aplicativo será encerrado automaticamente.'),
  '',
  tKey('Esta ação é IRREVERSÍVEL!'),
];

export function clearAllText(translate: (key: string) => string): string {
  return CLEAR_ALL_PARTS.map((part) => (part ? translate(part) : '')).join('\n');
}
