import { setTransport } from '@/lib/shell';
import { createFakeShell, type FakeHandler, type FakeShell } from './fakeShell';

/** Installs an in-page shell answering the given commands; every call is recorded. */
export function scriptShell(handlers: Record<string, FakeHandler> = {}): FakeShell {
  const shell = createFakeShell(handlers);
  setTransport(shell);
  return shell;
}

export interface Deferred<T> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(error: unknown): void;
}

/** A promise the test settles itself, to order answers. */
export function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
