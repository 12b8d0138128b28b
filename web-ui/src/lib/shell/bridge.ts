import { bridgeEventStream, type DialogUi, sharedStreamDefaults, STREAM_RETRY_MS, type TabChannel } from './bridgeEvents';
import { connectSecret, IPC_PATH, markSecretRefused, type PageDeps, SECRET_REFUSED } from './bridgeSecret';
import { type EventSink, INVALID_REPLY, isEnvelope, settle, type Transport } from './transport';

// In a browser served by the program's loopback bridge: calls are POST /__ipc with
// {cmd, args}; events arrive as a Server-Sent Events stream from /__events, read with a
// streaming fetch, each message's data being {event, payload}.
//
// The per-run secret is bridgeSecret's, the event stream and the shell's dialogs bridgeEvents';
// this file makes the calls.

export { answerDialog, DIALOG_EVENT, DIALOG_PATH, EVENTS_PATH, splitEventMessages, type TabChannel } from './bridgeEvents';
export {
  forgetBridgeSecret,
  IPC_PATH,
  isSecretRefused,
  OFFERED_KEY,
  onSecretRefused,
  type PageSecrets,
  SECRET_HEADER,
  SECRET_KEY,
  SECRET_REFUSED,
  secretRefusal,
  takeSecret,
} from './bridgeSecret';

export const TAB_HEADER = 'X-Tovrel-Tab';

export interface BridgeDeps extends PageDeps, DialogUi {
  fetch: typeof fetch;
  base: string;
  retryMs: number;
  /** The tabs' locks; none: this tab reads a stream of its own. */
  locks: Pick<LockManager, 'request'> | undefined;
  /** Opens the channel between the tabs; none: this tab reads a stream of its own. */
  channel: ((name: string) => TabChannel) | undefined;
  /** This tab's id on its calls (default: drawn at random). */
  tabId: string;
}

/** The start of every failure of a call that did not reach the program or got no answer from it. */
export const COMMUNICATION_FAILURE = 'Falha na comunicação com o aplicativo';

export function bridgeFailure(status: number): string {
  return `${COMMUNICATION_FAILURE} (HTTP ${status})`;
}

/**
 * Whether a call's rejection is the bridge's own (no answer reached the page: the program is
 * gone, the page is being left, the secret was refused) rather than the command's answer.
 */
export function isUnanswered(error: unknown): boolean {
  return typeof error === 'string' && (error.startsWith(COMMUNICATION_FAILURE) || error === INVALID_REPLY || error === SECRET_REFUSED);
}

function newTabId(): string {
  const c = globalThis.crypto;
  if (c?.randomUUID) return c.randomUUID();
  return `${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;
}

export function createBridgeTransport(deps: Partial<BridgeDeps> = {}): Transport {
  const doFetch = deps.fetch ?? globalThis.fetch.bind(globalThis);
  const base = (deps.base ?? '').replace(/\/+$/, '');
  const retryMs = deps.retryMs ?? STREAM_RETRY_MS;
  const shared = 'locks' in deps || 'channel' in deps ? { locks: deps.locks, channel: deps.channel } : sharedStreamDefaults();
  const tabId = deps.tabId ?? newTabId();
  const ui = {
    confirm: deps.confirm ?? ((m: string) => globalThis.confirm(m)),
    prompt: deps.prompt ?? ((m: string) => globalThis.prompt(m)),
  };
  const { ready, headers } = connectSecret(deps, doFetch, base);
  const stream = bridgeEventStream({ doFetch, base, retryMs, shared, tabId, ui, ready, headers });
  const openStream = stream.openStream;

  return {
    kind: 'bridge',
    async invoke(cmd, args) {
      openStream();
      await ready;
      let response: Response;
      try {
        response = await doFetch(base + IPC_PATH, {
          method: 'POST',
          headers: headers({ 'Content-Type': 'application/json', [TAB_HEADER]: tabId }),
          body: JSON.stringify({ cmd, args }),
        });
      } catch (e) {
        throw `${COMMUNICATION_FAILURE}: ${e instanceof Error ? e.message : String(e)}`;
      }
      let reply: unknown;
      try {
        reply = await response.json();
      } catch {
        reply = undefined;
      }
      if (!isEnvelope(reply)) {
        // The gate refuses a missing or outdated secret (the page outlived the program's run).
        if (response.status === 403) {
          markSecretRefused();
          throw SECRET_REFUSED;
        }
        throw response.ok ? INVALID_REPLY : bridgeFailure(response.status);
      }
      return settle(reply);
    },
    connectEvents(s: EventSink) {
      stream.connect(s);
      openStream();
    },
  };
}
