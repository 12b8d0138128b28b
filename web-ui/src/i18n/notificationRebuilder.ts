import i18n from './index';
import { tKey } from './keys';

// The back end writes notification titles and messages in Portuguese; they are rebuilt from
// the structured fields in the current language.

const TITLE_KEYS: Record<string, readonly [one: string, many: string]> = {
  discovered: [tKey('1 arquivo detectado'), tKey('{{count}} arquivos detectados')],
  enqueued: [tKey('1 arquivo na fila'), tKey('{{count}} arquivos na fila')],
  uploading: [tKey('Enviando 1 arquivo'), tKey('Enviando {{count}} arquivos')],
  completed: [tKey('1 arquivo enviado'), tKey('{{count}} arquivos enviados')],
  error: [tKey('1 erro'), tKey('{{count}} erros')],
  duplicate: [tKey('1 duplicata ignorada'), tKey('{{count}} duplicatas ignoradas')],
  invalid: [tKey('1 arquivo inválido'), tKey('{{count}} arquivos inválidos')],
};
const OTHER_TITLE = [tKey('1 notificação'), tKey('{{count}} notificações')] as const;

export function rebuildNotificationTitle(type: string, count: number, targetName?: string | null): string {
  const [one, many] = Object.hasOwn(TITLE_KEYS, type) ? TITLE_KEYS[type] : OTHER_TITLE;
  let title = count === 1 ? i18n.t(one) : i18n.t(many, { count }); // i18n-dynamic: TITLE_KEYS marks them
  if (targetName) title += i18n.t(' para {{target}}', { target: targetName });
  return title;
}

export function rebuildNotificationMessage(preview: readonly string[] | null | undefined, total?: number | null): string {
  if (!preview || preview.length === 0) return '';
  const joined = preview.join(', ');
  if (typeof total === 'number' && total > preview.length) {
    return i18n.t('{{preview}}... e mais {{remaining}}', { preview: joined, remaining: total - preview.length });
  }
  return joined;
}

export interface NotificationData {
  title?: string;
  message?: string;
  count?: number;
  target_name?: string | null;
  preview?: string[] | null;
  [key: string]: unknown;
}

/** A copy of the data with title and message in the current language; the count is the total. */
export function localizeNotificationData<T extends NotificationData>(
  type: string,
  data: T,
): T & { title: string; message: string } {
  const count = typeof data.count === 'number' ? data.count : 1;
  return {
    ...data,
    title: rebuildNotificationTitle(type, count, data.target_name),
    message: rebuildNotificationMessage(data.preview, count),
  };
}
