import { invoke } from '@/lib/shell';

/** A command that fails with "Timeout (Ns) ao chamar 'cmd'" when `ms` pass first. */
export function invokeWithTimeout<T>(cmd: string, args: Record<string, unknown>, ms: number): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`Timeout (${Math.round(ms / 1000)}s) ao chamar '${cmd}'`)), ms);
    invoke<T>(cmd, args).then(
      (value) => {
        clearTimeout(timer);
        resolve(value);
      },
      (error: unknown) => {
        clearTimeout(timer);
        reject(error instanceof Error ? error : new Error(String(error)));
      },
    );
  });
}
