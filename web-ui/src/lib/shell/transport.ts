// What the shell client needs of a way to reach the back end.
//
// Wire contract shared by the window and the loopback bridge:
// - a call is {cmd, args} (the window adds a numeric id); its reply is an envelope
//   {ok: true, value} or {ok: false, error}, because a JSON string alone could be either;
// - `error` is the command's raw error value: a JSON string for text errors, or the one-key
//   object {Variant: message} of an application error. invoke rejects with exactly that value;
// - an event is a name and a JSON payload.
// Window: postMessage({id, cmd, args}) to the script message handler "tovrel"; the shell answers
// through the promise postMessage returns, with the envelope, and pushes events with
// window.__TOVREL_IPC__.emit(event, payload). Bridge: POST /__ipc with {cmd, args}; events as
// Server-Sent Events from /__events whose data is {event, payload}.
// Plug-in calls travel as commands: "plugin:event|listen" {event} answers an event id,
// "plugin:event|unlisten" {event, eventId}, "plugin:dialog|ask" {message, title?, kind?,
// okLabel?, cancelLabel?} answers a boolean, "plugin:dialog|open" {options: {title?, multiple?,
// directory?, defaultPath?, filters?: [{name, extensions}]}} answers a path, a list or null,
// "plugin:opener|open_path" {path}. Dropped files arrive as the event "shell:file-drop" {paths}.

export type Envelope = { ok: true; value?: unknown } | { ok: false; error: unknown };

export type EventSink = (event: string, payload: unknown) => void;

export interface Transport {
  /** The way it reaches the back end: 'webkit' or 'bridge' in the program. */
  readonly kind: string;
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  /** Starts delivering back-end events to the sink; called at most once per transport. */
  connectEvents(sink: EventSink): void;
}

export const INVALID_REPLY = 'Resposta inválida do aplicativo';

export function isEnvelope(value: unknown): value is Envelope {
  return typeof value === 'object' && value !== null && typeof (value as Envelope).ok === 'boolean';
}

/** Resolves with the value of an ok envelope; rejects with the raw error otherwise. */
export function settle(reply: unknown): Promise<unknown> {
  if (!isEnvelope(reply)) return Promise.reject(INVALID_REPLY);
  if (reply.ok) return Promise.resolve(reply.value ?? null);
  return Promise.reject(reply.error);
}
