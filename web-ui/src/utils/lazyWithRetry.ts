import { type ComponentType, lazy, type LazyExoticComponent } from 'react';
import { windowNavigation } from '@/lib/navigation';

// A page module that failed to load (a chunk replaced by an update, a dropped connection) is
// asked for again, then the window reloads. WebKit words the failure its own way.
const CHUNK_FAILURE = /Loading chunk [\d]+ failed|Failed to fetch dynamically imported module|Importing a module script failed\./;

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
      windowNavigation.reload();
      throw error;
    }
  };
  return load;
}

export function lazyWithRetry<P extends object>(
  loader: () => Promise<{ default: ComponentType<P> }>,
  maxRetries = 2,
): LazyExoticComponent<ComponentType<P>> {
  return lazy(loadWithRetry(loader, maxRetries));
}
