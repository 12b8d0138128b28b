import { type EventSink, INVALID_REPLY, isEnvelope, settle, type Transport } from './transport';

// In a browser served by the program's loopback bridge: calls are POST /__ipc with
// {cmd, args}; events arrive over Server-Sent Events from /__events, each message's data being
// {event, payload}. The per-run secret travels as the bridge's cookie, so requests stay
// same-origin with credentials.

export const IPC_PATH = '/__ipc';
export const EVENTS_PATH = '/__events';

export interface BridgeDeps {
  fetch: typeof fetch;
  EventSource: new (url: string, init?: EventSourceInit) => EventSource;
  base: string;
}

export function bridgeFailure(status: number): string {
  return `Falha na comunicação com o aplicativo (HTTP ${status})`;
}

export function createBridgeTransport(deps: Partial<BridgeDeps> = {}): Transport {
  const doFetch = deps.fetch ?? globalThis.fetch.bind(globalThis);
  const Source = deps.EventSource ?? globalThis.EventSource;
  const base = (deps.base ?? '').replace(/\/+$/, '');

  return {
    kind: 'bridge',
    async invoke(cmd, args) {
      let response: Response;
      try {
        response = await doFetch(base + IPC_PATH, {
          method: 'POST',
          credentials: 'same-origin',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ cmd, args }),
        });
      } catch (e) {
        throw `Falha na comunicação com o aplicativo: ${e instanceof Error ? e.message : String(e)}`;
      }
      let reply: unknown;
      try {
        reply = await response.json();
      } catch {
        reply = undefined;
      }
      if (!isEnvelope(reply)) throw response.ok ? INVALID_REPLY : bridgeFailure(response.status);
      return settle(reply);
    },
    connectEvents(sink: EventSink) {
      // EventSource reconnects by itself after a dropped stream.
      const source = new Source(base + EVENTS_PATH, { withCredentials: true });
      source.onmessage = (message: MessageEvent) => {
        let parsed: { event?: unknown; payload?: unknown };
        try {
          parsed = JSON.parse(String(message.data));
        } catch {
          console.warn('[Shell] evento ilegível ignorado');
          return;
        }
        if (typeof parsed?.event === 'string') sink(parsed.event, parsed.payload ?? null);
      };
    },
  };
}
