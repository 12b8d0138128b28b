import { type EventSink, INVALID_REPLY, isEnvelope, settle, type Transport } from './transport';

// In a browser served by the program's loopback bridge: calls are POST /__ipc with
// {cmd, args}; events arrive over Server-Sent Events from /__events, each message's data being
// {event, payload}. The per-run secret travels as the bridge's cookie, so requests stay
// same-origin with credentials.
//
// Without a display the shell's dialogs are the page's: the event "shell:dialog"
// {id, kind: ask|open|folder, details} asks the page, which answers POST /__dialog {id, answer}
// (a confirmation, or a path typed in a prompt). The stream opens with the first call, so a
// page that listens to nothing still gets them.

export const IPC_PATH = '/__ipc';
export const EVENTS_PATH = '/__events';
export const DIALOG_PATH = '/__dialog';
export const DIALOG_EVENT = 'shell:dialog';

export interface BridgeDeps {
  fetch: typeof fetch;
  EventSource: new (url: string, init?: EventSourceInit) => EventSource;
  base: string;
  confirm: (message: string) => boolean;
  prompt: (message: string) => string | null;
}

interface DialogRequest {
  id: number;
  kind: 'ask' | 'open' | 'folder';
  details: { message?: string; title?: string | null; multiple?: boolean; directory?: boolean };
}

/** The page's answer to a dialog of the shell, in the form the bridge expects for its kind. */
export function answerDialog(
  request: DialogRequest,
  ui: Pick<BridgeDeps, 'confirm' | 'prompt'>,
): boolean | string | string[] | null {
  const { kind, details } = request;
  if (kind === 'ask') {
    const text = details.title ? `${details.title}\n\n${details.message ?? ''}` : (details.message ?? '');
    return ui.confirm(text);
  }
  const label = details.title || (kind === 'folder' || details.directory ? 'Caminho da pasta' : 'Caminho do arquivo');
  const typed = ui.prompt(label)?.trim();
  if (!typed) return null;
  return kind === 'open' && details.multiple && !details.directory ? [typed] : typed;
}

export function bridgeFailure(status: number): string {
  return `Falha na comunicação com o aplicativo (HTTP ${status})`;
}

export function createBridgeTransport(deps: Partial<BridgeDeps> = {}): Transport {
  const doFetch = deps.fetch ?? globalThis.fetch.bind(globalThis);
  const Source = deps.EventSource ?? globalThis.EventSource;
  const base = (deps.base ?? '').replace(/\/+$/, '');
  const ui = {
    confirm: deps.confirm ?? ((m: string) => globalThis.confirm(m)),
    prompt: deps.prompt ?? ((m: string) => globalThis.prompt(m)),
  };
  let sink: EventSink | undefined;
  let source: EventSource | undefined;
  // A dialog is sent again to a stream that reconnects; it is asked once.
  const answered = new Set<number>();

  function dialog(payload: unknown) {
    const request = payload as DialogRequest;
    if (typeof request?.id !== 'number' || answered.has(request.id)) return;
    answered.add(request.id);
    const answer = answerDialog(request, ui);
    // Another page may have answered first: the bridge refuses the late answer.
    doFetch(base + DIALOG_PATH, {
      method: 'POST',
      credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ id: request.id, answer }),
    }).catch(() => console.warn('[Shell] resposta do diálogo não entregue'));
  }

  function openStream() {
    if (source || !Source) return;
    // EventSource reconnects by itself after a dropped stream.
    source = new Source(base + EVENTS_PATH, { withCredentials: true });
    source.onmessage = (message: MessageEvent) => {
      let parsed: { event?: unknown; payload?: unknown };
      try {
        parsed = JSON.parse(String(message.data));
      } catch {
        console.warn('[Shell] evento ilegível ignorado');
        return;
      }
      if (typeof parsed?.event !== 'string') return;
      if (parsed.event === DIALOG_EVENT) dialog(parsed.payload);
      else sink?.(parsed.event, parsed.payload ?? null);
    };
  }

  return {
    kind: 'bridge',
    async invoke(cmd, args) {
      openStream();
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
    connectEvents(s: EventSink) {
      sink = s;
      openStream();
    },
  };
}
