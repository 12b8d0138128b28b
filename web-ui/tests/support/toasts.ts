import { vi } from 'vitest';

// The toasts a test's code showed, by kind; install with vi.mock('sonner', () => toastModule()).
export const shownToasts: { kind: string; message: string; options?: Record<string, unknown> }[] = [];

export function toastModule() {
  const record = (kind: string) =>
    vi.fn((message: string, options?: Record<string, unknown>) => {
      shownToasts.push({ kind, message, options });
    });
  const toast = Object.assign(record('default'), {
    info: record('info'),
    success: record('success'),
    warning: record('warning'),
    error: record('error'),
  });
  return { toast, Toaster: () => null };
}

export const toastsOf = (kind: string) => shownToasts.filter((t) => t.kind === kind).map((t) => t.message);
