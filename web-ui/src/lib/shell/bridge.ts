import { type EventSink, INVALID_REPLY, isEnvelope, settle, type Transport } from './transport';

// In a browser served by the program's loopback bridge: calls are POST /__ipc with
// {cmd, args}; events arrive as a Server-Sent Events stream from /__events, read with a
// streaming fetch, each message's data being {event, payload}.
//
// Every bridge route needs the per-run secret as the X-Tovrel-Bridge header. It is never a
// cookie: browsers send cookies to every port of a host, so a page of another local server
// would carry it. The launch address answers a page that leaves the secret in the tab's session
// storage (under OFFERED_KEY) and replaces itself with "/", so no address the browser keeps in
// its history holds it; the page takes the secret from there at once and, once the bridge
// accepted it, keeps it in its
// origin's local storage (the origin is this bridge's own port), and a copy in the tab's session
// storage. A sign-out removes the kept one; the tab's copy lets that tab reload until it closes
// (the launch address works once, so without it a reload after a sign-out would need a restart).
//
// Without a display the shell's dialogs are the page's: the event "shell:dialog"
// {id, kind: ask|open|folder, details, tab?} asks the page, which answers POST /__dialog
// {id, answer} (a confirmation, or a path typed in a prompt). The stream opens with the first
// call, so a page that listens to nothing still gets them.
//
// Any number of tabs: the browser gives a host six connections, so the tabs of one browser share
// one event stream. The tab holding the Web Lock EVENTS_LOCK reads it and passes every message on
// through the BroadcastChannel EVENTS_CHANNEL; when that tab closes, the lock goes to another
// tab, which opens the stream. Each call names its tab (TAB_HEADER), the dialogs it opens name
// it back, and only that tab shows them; a dialog whose tab closed before answering is cancelled
// by the stream's tab, which learns of the close when the closed tab's own lock is released.
// Without Web Locks or BroadcastChannel each tab reads a stream of its own.

export const IPC_PATH = '/__ipc';
export const EVENTS_PATH = '/__events';
export const DIALOG_PATH = '/__dialog';
export const DIALOG_EVENT = 'shell:dialog';
export const SECRET_HEADER = 'X-Tovrel-Bridge';
export const TAB_HEADER = 'X-Tovrel-Tab';
export const EVENTS_LOCK = 'tovrel.bridge-events';
export const EVENTS_CHANNEL = 'tovrel.bridge-events';
/** The lock each tab holds for its life, under its id. */
export const TAB_LOCK_PREFIX = 'tovrel.bridge-tab.';
export const SECRET_KEY = 'tovrel.bridge-secret';
/** Where the launch page leaves the secret for the interface to take. */
export const OFFERED_KEY = 'tovrel.bridge-offered';
/** A dropped event stream is opened again after this long. */
export const STREAM_RETRY_MS = 1000;

type SecretStorage = Pick<Storage, 'getItem' | 'setItem'> & Partial<Pick<Storage, 'removeItem'>>;
type PageAddress = Pick<Location, 'hash' | 'pathname' | 'search'>;

export interface BridgeDeps {
  fetch: typeof fetch;
  base: string;
  confirm: (message: string) => boolean;
  prompt: (message: string) => string | null;
  storage: SecretStorage | undefined;
  /** The tab's own copy (session storage). */
  session: SecretStorage | undefined;
  location: PageAddress | undefined;
  history: Pick<History, 'replaceState'> | undefined;
  retryMs: number;
  /** The tabs' locks; none: this tab reads a stream of its own. */
  locks: Pick<LockManager, 'request'> | undefined;
  /** Opens the channel between the tabs; none: this tab reads a stream of its own. */
  channel: ((name: string) => TabChannel) | undefined;
  /** This tab's id on its calls (default: drawn at random). */
  tabId: string;
}

export type TabChannel = Pick<BroadcastChannel, 'postMessage'> & {
  onmessage: ((event: MessageEvent) => void) | null;
};

interface DialogRequest {
  id: number;
  kind: 'ask' | 'open' | 'folder';
  details: { message?: string; title?: string | null; multiple?: boolean; directory?: boolean };
  /** The tab whose call opened it. */
  tab?: string;
}

const FRAGMENT = /^#s=([0-9A-Za-z]+)$/;

/** What a page whose secret the bridge refuses tells the user (a tab left open across a restart). */
export const SECRET_REFUSED =
  'Esta página não está mais ligada ao aplicativo (ele foi reiniciado ou o endereço é de outra execução). Abra o endereço novo que o aplicativo mostrou no terminal.';

export interface PageSecrets {
  /**
   * The secret the launch page left in the tab's session storage (taken out of it), else one in
   * an address fragment (removed from the address bar and the history entry).
   */
  offered: string | null;
  /** The secret an earlier visit kept. */
  stored: string | null;
}

/**
 * The secrets of this page. Nothing is stored here: any page of this machine can send the browser
 * to "/#s=anything", so an offered secret replaces the kept one only once the bridge accepted it.
 */
type PageDeps = Pick<BridgeDeps, 'storage' | 'session' | 'location' | 'history'>;

export function takeSecret(deps: Omit<PageDeps, 'session'> & Partial<Pick<PageDeps, 'session'>>): PageSecrets {
  const inAddress = deps.location ? FRAGMENT.exec(deps.location.hash)?.[1] : undefined;
  if (inAddress && deps.location) {
    deps.history?.replaceState(null, '', deps.location.pathname + deps.location.search);
  }
  let left: string | null = null;
  try {
    left = deps.session?.getItem(OFFERED_KEY) ?? null;
    if (left !== null) deps.session?.removeItem?.(OFFERED_KEY);
  } catch {
    left = null;
  }
  const given = left || inAddress;
  let stored: string | null = null;
  try {
    stored = deps.storage?.getItem(SECRET_KEY) ?? deps.session?.getItem(SECRET_KEY) ?? null;
  } catch {
    stored = null;
  }
  return { offered: given ?? null, stored };
}

// Whether the bridge refused this page's secret, and who waits to hear it.
export const secretRefusal = { refused: false, listeners: new Set<() => void>() };

/** Whether the bridge refused this page's secret. */
export function isSecretRefused(): boolean {
  return secretRefusal.refused;
}

/** Calls `callback` once the bridge refuses this page's secret; answers the unsubscribe. */
export function onSecretRefused(callback: () => void): () => void {
  secretRefusal.listeners.add(callback);
  return () => secretRefusal.listeners.delete(callback);
}

function markSecretRefused(): void {
  if (secretRefusal.refused) return;
  secretRefusal.refused = true;
  for (const callback of [...secretRefusal.listeners]) callback();
}

/**
 * Removes the kept secret (at sign-out): the next person at this browser, or a page that later
 * holds this origin, does not find it. The open tab keeps its own copy, so its sign-in page goes
 * on working, also after a reload.
 */
export function forgetBridgeSecret(storage: SecretStorage | undefined = pageDefaults().storage): void {
  try {
    storage?.removeItem?.(SECRET_KEY);
  } catch {
    console.warn('[Shell] segredo da ponte não removido');
  }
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

/** The data of each complete Server-Sent Events message in `buffer`, and what is left of it. */
export function splitEventMessages(buffer: string): { messages: string[]; rest: string } {
  const messages: string[] = [];
  const blocks = buffer.replace(/\r\n?/g, '\n').split('\n\n');
  const rest = blocks.pop() ?? '';
  for (const block of blocks) {
    const data = block
      .split('\n')
      .filter((line) => line.startsWith('data:'))
      .map((line) => line.slice(line.startsWith('data: ') ? 6 : 5));
    if (data.length > 0) messages.push(data.join('\n'));
  }
  return { messages, rest };
}

function newTabId(): string {
  const c = globalThis.crypto;
  if (c?.randomUUID) return c.randomUUID();
  return `${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;
}

function sharedStreamDefaults(): Pick<BridgeDeps, 'locks' | 'channel'> {
  const g = globalThis as Partial<Window & typeof globalThis>;
  const locks = g.navigator?.locks;
  const Channel = g.BroadcastChannel;
  if (!locks || !Channel) return { locks: undefined, channel: undefined };
  return { locks, channel: (name) => new Channel(name) };
}

function pageDefaults(): PageDeps {
  const g = globalThis as Partial<Window & typeof globalThis>;
  let storage: SecretStorage | undefined;
  let session: SecretStorage | undefined;
  try {
    storage = g.localStorage;
  } catch {
    storage = undefined;
  }
  try {
    session = g.sessionStorage;
  } catch {
    session = undefined;
  }
  return { storage, session, location: g.location, history: g.history };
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
  const own = pick(deps);
  // Given any of the page's parts (tests), the others are the page's except the tab's copy.
  const page: PageDeps = Object.keys(own).length > 0 ? { ...pageDefaults(), session: undefined, ...own } : pageDefaults();
  const secrets = Object.keys(own).length > 0 ? takeSecret(page) : (launchSecret ?? takeSecret(page));
  let kept = secrets.stored;
  const keepInTab = (secret: string | null) => {
    if (!secret) return;
    try {
      page.session?.setItem(SECRET_KEY, secret);
    } catch {
      // the tab's copy only spares a restart after a sign-out
    }
  };
  keepInTab(kept);
  // A secret offered in the address is tried first; refused, the page keeps the one it had.
  const ready: Promise<void> =
    secrets.offered && secrets.offered !== secrets.stored ? verify(secrets.offered) : Promise.resolve();

  async function verify(offered: string): Promise<void> {
    try {
      const response = await doFetch(base + IPC_PATH, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', [SECRET_HEADER]: offered },
        body: JSON.stringify({ cmd: 'get_system_info', args: {} }),
      });
      if (response.status !== 200) {
        console.warn('[Shell] segredo do endereço recusado pela ponte; o guardado continua');
        return;
      }
    } catch {
      console.warn('[Shell] segredo do endereço não conferido; o guardado continua');
      return;
    }
    kept = offered;
    keepInTab(offered);
    try {
      page.storage?.setItem(SECRET_KEY, offered);
    } catch {
      console.warn('[Shell] segredo da ponte não guardado');
    }
  }

  // Read again for every request: a tab opened later with a new run's address stores the new one.
  const secret = () => {
    try {
      return page.storage?.getItem(SECRET_KEY) ?? page.session?.getItem(SECRET_KEY) ?? kept;
    } catch {
      return kept;
    }
  };
  const headers = (extra: Record<string, string> = {}): Record<string, string> => {
    const current = secret();
    return current ? { ...extra, [SECRET_HEADER]: current } : extra;
  };

  let sink: EventSink | undefined;
  let streaming = false;
  // Whether this tab reads the stream for the others (or for itself alone).
  let reading = false;
  let channel: TabChannel | undefined;
  // A dialog is sent again to a stream that reconnects; it is asked once.
  const answered = new Set<number>();
  // Dialogs of other tabs whose close this tab (the reader) waits for.
  const watched = new Set<number>();

  function postAnswer(id: number, answer: unknown) {
    // Another page may have answered first: the bridge refuses the late answer.
    doFetch(base + DIALOG_PATH, {
      method: 'POST',
      headers: headers({ 'Content-Type': 'application/json' }),
      body: JSON.stringify({ id, answer }),
    }).catch(() => console.warn('[Shell] resposta do diálogo não entregue'));
  }

  // The dialog's tab holds its lock until it closes; granted, the lock says it has, and nobody
  // is left to answer but this tab.
  function cancelWhenClosed(request: DialogRequest) {
    if (!shared.locks || watched.has(request.id)) return;
    watched.add(request.id);
    void shared.locks
      .request(TAB_LOCK_PREFIX + request.tab, async () => {
        postAnswer(request.id, null);
      })
      .catch(() => undefined);
  }

  function dialog(payload: unknown) {
    const request = payload as DialogRequest;
    if (typeof request?.id !== 'number' || answered.has(request.id)) return;
    // Another tab's dialog; one that names no tab is the reading tab's to show.
    if (request.tab ? request.tab !== tabId : !reading) {
      if (reading && request.tab) cancelWhenClosed(request);
      return;
    }
    answered.add(request.id);
    postAnswer(request.id, answerDialog(request, ui));
  }

  function message(data: string) {
    let parsed: { event?: unknown; payload?: unknown };
    try {
      parsed = JSON.parse(data);
    } catch {
      console.warn('[Shell] evento ilegível ignorado');
      return;
    }
    if (typeof parsed?.event !== 'string') return;
    if (parsed.event === DIALOG_EVENT) dialog(parsed.payload);
    else sink?.(parsed.event, parsed.payload ?? null);
  }

  async function readStream(): Promise<void> {
    await ready;
    const response = await doFetch(base + EVENTS_PATH, { headers: headers(), cache: 'no-store' });
    if (!response.ok || !response.body) return;
    const reader = response.body.getReader();
    const decoder = new TextDecoder();
    let buffer = '';
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return;
      const split = splitEventMessages(buffer + decoder.decode(value, { stream: true }));
      buffer = split.rest;
      for (const data of split.messages) {
        channel?.postMessage(data);
        message(data);
      }
    }
  }

  // The stream stays open for the page's life; a dropped one is opened again. Never settles.
  function readForever(): Promise<never> {
    reading = true;
    return new Promise<never>(() => {
      const loop = async () => {
        try {
          await readStream();
        } catch {
          // the connection dropped: opened again below
        }
        setTimeout(() => void loop(), retryMs);
      };
      void loop();
    });
  }

  function openStream() {
    if (streaming) return;
    streaming = true;
    const { locks } = shared;
    let opened: TabChannel | undefined;
    try {
      opened = shared.channel?.(EVENTS_CHANNEL);
    } catch {
      opened = undefined;
    }
    if (!locks || !opened) {
      void readForever();
      return;
    }
    channel = opened;
    channel.onmessage = (e: MessageEvent) => {
      if (typeof e.data === 'string') message(e.data);
    };
    // Held for the tab's life: its release tells the reading tab that this one closed.
    void locks.request(TAB_LOCK_PREFIX + tabId, () => new Promise<never>(() => {})).catch(() => undefined);
    void locks.request(EVENTS_LOCK, readForever).catch(() => {
      // No lock to be had after all: read a stream of this tab's own.
      if (!reading) void readForever();
    });
  }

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
      sink = s;
      openStream();
    },
  };
}

function pick(deps: Partial<BridgeDeps>): Partial<PageDeps> {
  const out: Partial<PageDeps> = {};
  if ('storage' in deps) out.storage = deps.storage;
  if ('session' in deps) out.session = deps.session;
  if ('location' in deps) out.location = deps.location;
  if ('history' in deps) out.history = deps.history;
  return out;
}

// Taken when the page loads, before the router may rewrite the address and lose the fragment.
const launchSecret: PageSecrets | undefined =
  typeof window !== 'undefined' && FRAGMENT.test(window.location?.hash ?? '') ? takeSecret(pageDefaults()) : undefined;
