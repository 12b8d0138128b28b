import { createBridgeTransport } from './bridge';
export { isUnanswered } from './bridge';
import type { Transport } from './transport';
import { createWebKitTransport, webkitHandler } from './webkit';

// The interface's only way to the back end: named commands with one object of camelCase
// arguments, back-end events, and the few plug-in calls the interface uses. The transport is
// chosen once, at the first call: the window's message handler when present, else the
// loopback bridge; setTransport installs another (the unit tests' in-page shell).

export type { Transport } from './transport';

export interface ShellEvent<T = unknown> {
  event: string;
  payload: T;
}
export type EventCallback<T = unknown> = (event: ShellEvent<T>) => void;
export type UnlistenFn = () => void;

let transport: Transport | undefined;
let eventsConnected = false;
const listeners = new Map<string, Map<number, EventCallback<never>>>();

export function selectTransport(win: Window = window): Transport {
  return webkitHandler(win) ? createWebKitTransport(win) : createBridgeTransport();
}

/** Replaces the transport (tests); later calls and listeners use the new one. */
export function setTransport(next: Transport): void {
  transport = next;
  eventsConnected = false;
  listeners.clear();
}

function current(): Transport {
  transport ??= selectTransport();
  return transport;
}

function dispatch(event: string, payload: unknown): void {
  const callbacks = listeners.get(event);
  if (!callbacks) return;
  for (const callback of [...callbacks.values()]) {
    try {
      (callback as EventCallback)({ event, payload });
    } catch (e) {
      console.error(`[Shell] erro no tratamento do evento ${event}:`, e);
    }
  }
}

/** Runs a back-end command. Rejects with the command's raw error value (text or {Variant: msg}). */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return current().invoke(cmd, args) as Promise<T>;
}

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

/** Subscribes to a back-end event; the returned function may be called at any time, also late. */
export async function listen<T = unknown>(event: string, callback: EventCallback<T>): Promise<UnlistenFn> {
  const t = current();
  if (!eventsConnected) {
    t.connectEvents(dispatch);
    eventsConnected = true;
  }
  const eventId = await invoke<number>('plugin:event|listen', { event });
  // A transport swapped while the subscription was on its way owns no such listener.
  if (t !== transport) return () => {};
  let callbacks = listeners.get(event);
  if (!callbacks) listeners.set(event, (callbacks = new Map()));
  callbacks.set(eventId, callback as EventCallback<never>);
  let active = true;
  return () => {
    if (!active) return;
    active = false;
    listeners.get(event)?.delete(eventId);
    if (t === transport) {
      invoke('plugin:event|unlisten', { event, eventId }).catch(() => {});
    }
  };
}

export interface AskOptions {
  title?: string;
  kind?: 'info' | 'warning' | 'error';
  okLabel?: string;
  cancelLabel?: string;
}

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenOptions {
  title?: string;
  multiple?: boolean;
  directory?: boolean;
  defaultPath?: string;
  filters?: DialogFilter[];
}

/** The shell's native confirmation dialog: true for yes. */
export function ask(message: string, options: AskOptions = {}): Promise<boolean> {
  return invoke<boolean>('plugin:dialog|ask', { message, ...options }).then((yes) => yes === true);
}

/** The native file or folder picker: a path, a list of paths (multiple), or null when cancelled. */
export function open(options: OpenOptions = {}): Promise<string | string[] | null> {
  return invoke<string | string[] | null>('plugin:dialog|open', { options });
}

/** Opens a folder in the file manager. */
export function openPath(path: string): Promise<void> {
  return invoke<null>('plugin:opener|open_path', { path }).then(() => undefined);
}

/** Files dropped onto the window, with their absolute paths. */
export const FILE_DROP_EVENT = 'shell:file-drop';

export function onFileDrop(callback: (paths: string[]) => void): Promise<UnlistenFn> {
  return listen<{ paths?: unknown }>(FILE_DROP_EVENT, ({ payload }) => {
    const paths = Array.isArray(payload?.paths) ? payload.paths.filter((p) => typeof p === 'string') : [];
    if (paths.length > 0) callback(paths);
  });
}
