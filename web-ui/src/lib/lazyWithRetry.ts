import { type ComponentType, lazy, type LazyExoticComponent } from 'react';
import { windowNavigation } from '@/lib/navigation';

// A page module that failed to load (a chunk replaced by an update, a dropped connection) is
// asked for again, then the window reloads, at most three times in a row. WebKit words the
// failure its own way.
const CHUNK_FAILURE = /Loading chunk [\d]+ failed|Failed to fetch dynamically imported module|Importing a module script failed\./;

/** Window reloads for a page module that never loads, before its error shows instead. */
export const MAX_RELOADS = 3;
export const RELOADS_KEY = 'tovrel-module-reloads';

function reloadsSoFar(): number {
  try {
    const n = Number(sessionStorage.getItem(RELOADS_KEY));
    return Number.isInteger(n) && n > 0 ? n : 0;
  } catch {
    return 0;
  }
}

function setReloads(n: number): void {
  try {
    if (n === 0) sessionStorage.removeItem(RELOADS_KEY);
    else sessionStorage.setItem(RELOADS_KEY, String(n));
  } catch {
    // Without storage each reload starts counting again; nothing better to do.
  }
}

export const retryDelayMs = (attempt: number) => Math.min(1000 * attempt, 3000);

export function loadWithRetry<T>(
  loader: () => Promise<T>,
  maxRetries = 2,
  wait: (ms: number) => Promise<void> = (ms) => new Promise((r) => setTimeout(r, ms)),
): () => Promise<T> {
  let attempts = 0;
  const load = async (): Promise<T> => {
    try {
      return await loader();
    } catch (error) {
      const message = error instanceof Error ? error.message : String(error);
      if (!CHUNK_FAILURE.test(message)) throw error;
      attempts += 1;
      if (attempts <= maxRetries) {
        await wait(retryDelayMs(attempts));
        return load();
      }
      // Reloads are counted across reloads: after the last one the error screen shows.
      const reloads = reloadsSoFar();
      if (reloads < MAX_RELOADS) {
        setReloads(reloads + 1);
        windowNavigation.reload();
      }
      throw error;
    }
  };
  return async () => {
    const loaded = await load();
    setReloads(0);
    return loaded;
  };
}

export function lazyWithRetry<P extends object>(
  loader: () => Promise<{ default: ComponentType<P> }>,
  maxRetries = 2,
): LazyExoticComponent<ComponentType<P>> {
  return lazy(loadWithRetry(loader, maxRetries));
}
