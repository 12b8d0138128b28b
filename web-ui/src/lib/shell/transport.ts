// What the shell client needs of a way to reach the back end.
//
// Wire contract shared by the window and the loopback bridge:
// - a call is {cmd, args} (the window adds a numeric id); its reply is an envelope
//   {ok: true, value} or {ok: false, error}, because a JSON string alone could be either;
// - `error` is the command's raw error value: a JSON string for text errors, or the one-key
//   object {Variant: message} of an application error. invoke rejects with exactly that value;
// - an event is a name and a JSON payload.

export type Envelope = { ok: true; value?: unknown } | { ok: false; error: unknown };

export type EventSink = (event: string, payload: unknown) => void;

export interface Transport {
  readonly kind: 'webkit' | 'bridge' | 'fake';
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
