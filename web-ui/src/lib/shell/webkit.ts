import { type EventSink, INVALID_REPLY, isEnvelope, settle, type Transport } from './transport';

// Inside the desktop window: calls go out through the script message handler, whose reply
// support answers through postMessage's own promise; the shell pushes events (and may answer)
// by calling the receiver below with bound arguments, never by splicing text into script.
// Whichever answer arrives first settles the call.

export const HANDLER_NAME = 'tovrel';
export const RECEIVER_NAME = '__TOVREL_IPC__';

interface MessageHandler {
  postMessage(message: unknown): unknown;
}

export interface ShellReceiver {
  reply(id: number, envelope: unknown): void;
  emit(event: string, payload: unknown): void;
}

type WebKitWindow = Window & {
  webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> };
  [RECEIVER_NAME]?: ShellReceiver;
};

export function webkitHandler(win: Window = window): MessageHandler | undefined {
  return (win as WebKitWindow).webkit?.messageHandlers?.[HANDLER_NAME];
}

export function createWebKitTransport(win: Window = window): Transport {
  const handler = webkitHandler(win);
  if (!handler) throw new Error('Canal de mensagens da janela indisponível');

  const pending = new Map<number, (envelope: unknown) => void>();
  let nextId = 1;
  let sink: EventSink | undefined;

  (win as WebKitWindow)[RECEIVER_NAME] = {
    reply(id, envelope) {
      const resolve = pending.get(id);
      if (resolve) resolve(envelope); // an unknown id is a stale reply from before a reload
    },
    emit(event, payload) {
      sink?.(event, payload);
    },
  };

  return {
    kind: 'webkit',
    invoke(cmd, args) {
      const id = nextId++;
      return new Promise<unknown>((resolve, reject) => {
        pending.set(id, (envelope) => {
          pending.delete(id);
          settle(envelope).then(resolve, reject);
        });
        let answer: unknown;
        try {
          answer = handler.postMessage({ id, cmd, args });
        } catch (e) {
          pending.delete(id);
          reject(e instanceof Error ? e.message : String(e));
          return;
        }
        if (answer && typeof (answer as PromiseLike<unknown>).then === 'function') {
          (answer as PromiseLike<unknown>).then(
            (value) => {
              // A handler without reply support resolves with nothing: wait for reply().
              if (value === undefined || value === null) return;
              pending.get(id)?.(isEnvelope(value) ? value : { ok: false, error: INVALID_REPLY });
            },
            (error: unknown) => pending.get(id)?.({ ok: false, error: errorText(error) }),
          );
        }
      });
    },
    connectEvents(s) {
      sink = s;
    },
  };
}

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}
