import type { EventSink } from './transport';

// The bridge's event stream: Server-Sent Events from EVENTS_PATH, read with a streaming fetch,
// each message's data being {event, payload}.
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

export const EVENTS_PATH = '/__events';
export const DIALOG_PATH = '/__dialog';
export const DIALOG_EVENT = 'shell:dialog';
export const EVENTS_LOCK = 'tovrel.bridge-events';
export const EVENTS_CHANNEL = 'tovrel.bridge-events';
/** The lock each tab holds for its life, under its id. */
export const TAB_LOCK_PREFIX = 'tovrel.bridge-tab.';
/** A dropped event stream is opened again after this long. */
export const STREAM_RETRY_MS = 1000;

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

/** The page's own dialogs, which answer the shell's. */
export interface DialogUi {
  confirm: (message: string) => boolean;
  prompt: (message: string) => string | null;
}

/** The tabs' locks and channel; none: this tab reads a stream of its own. */
export interface SharedStream {
  locks: Pick<LockManager, 'request'> | undefined;
  channel: ((name: string) => TabChannel) | undefined;
}

/** The page's answer to a dialog of the shell, in the form the bridge expects for its kind. */
export function answerDialog(request: DialogRequest, ui: DialogUi): boolean | string | string[] | null {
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

export function sharedStreamDefaults(): SharedStream {
  const g = globalThis as Partial<Window & typeof globalThis>;
  const locks = g.navigator?.locks;
  const Channel = g.BroadcastChannel;
  if (!locks || !Channel) return { locks: undefined, channel: undefined };
  return { locks, channel: (name) => new Channel(name) };
}

interface StreamDeps {
  doFetch: typeof fetch;
  base: string;
  retryMs: number;
  shared: SharedStream;
  tabId: string;
  ui: DialogUi;
  /** Settles once the page's secret is settled. */
  ready: Promise<void>;
  headers: (extra?: Record<string, string>) => Record<string, string>;
}

/**
 * The event stream of one transport. `openStream` opens it (once; later calls do nothing);
 * `connect` names where its events go.
 */
export function bridgeEventStream(deps: StreamDeps): { openStream: () => void; connect: (s: EventSink) => void } {
  const { doFetch, base, retryMs, shared, tabId, ui, ready, headers } = deps;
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
    openStream,
    connect(s: EventSink) {
      sink = s;
    },
  };
}
