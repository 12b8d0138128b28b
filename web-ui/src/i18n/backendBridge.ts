import type { SupportedLocale } from './storage';
import { setAppLocale } from '@/services/systemService';

/** Sets the language of the back end's own texts (tray, native notifications); failures ignored. */
export async function syncLocaleWithBackend(code: SupportedLocale): Promise<void> {
  try {
    await setAppLocale(code);
  } catch {
    // the back end keeps its previous language until the next successful call
  }
}
