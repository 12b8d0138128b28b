import { invoke } from '@/lib/shell';
import type { SupportedLocale } from './storage';

/** Sets the language of the back end's own texts (tray, native notifications); failures ignored. */
export async function syncLocaleWithBackend(code: SupportedLocale): Promise<void> {
  try {
    await invoke('set_app_locale', { locale: code });
  } catch {
    // the back end keeps its previous language until the next successful call
  }
}
