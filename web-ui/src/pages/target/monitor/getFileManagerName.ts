import { tKey } from '@/i18n/keys';

/** The name of the system's file manager, from the user agent (the webview's own by default). */
export function getFileManagerName(userAgent?: string): string {
  const agent = (userAgent ?? (typeof navigator === 'undefined' ? '' : navigator.userAgent)).toLowerCase();
  if (agent.includes('mac')) return 'Finder';
  if (agent.includes('win')) return 'Explorer';
  return tKey('gerenciador de arquivos');
}
