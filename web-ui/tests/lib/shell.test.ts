import { afterEach, describe, expect, it, vi } from 'vitest';
import { ask, invoke, listen, onFileDrop, open, openPath, selectTransport, setTransport } from '@/lib/shell';
import { answerDialog, bridgeFailure, createBridgeTransport, DIALOG_EVENT, DIALOG_PATH, EVENTS_PATH, IPC_PATH, SECRET_HEADER, SECRET_KEY, TAB_HEADER, type TabChannel, SECRET_REFUSED, forgetBridgeSecret, isSecretRefused, onSecretRefused, type PageSecrets, splitEventMessages, takeSecret, OFFERED_KEY } from '@/lib/shell/bridge';
import { createFakeShell, notFound } from '../support/fakeShell';
import { type Envelope, INVALID_REPLY, type Transport } from '@/lib/shell/transport';
import { createWebKitTransport, RECEIVER_NAME } from '@/lib/shell/webkit';
import { resetSecretRefused } from '../support/freshPage';

// A scripted back end shared by the stand-ins: answers by command name, with envelopes.
type Script = Record<string, (args: Record<string, unknown>) => Envelope>;

const script: Script = {
  get_token: () => ({ ok: true, value: 'tok-1' }),
  unit_command: () => ({ ok: true }),
  text_error: () => ({ ok: false, error: 'Token não encontrado' }),
  app_error: () => ({ ok: false, error: { Database: 'disk I/O error' } }),
  echo: (args) => ({ ok: true, value: args }),
  'plugin:event|listen': () => ({ ok: true, value: ++eventIds }),
  'plugin:event|unlisten': () => ({ ok: true }),
};
let eventIds = 0;

function answer(cmd: string, args: Record<string, unknown>): Envelope {
  return script[cmd]?.(args) ?? { ok: false, error: notFound(cmd) };
}

interface Harness {
  transport: Transport;
  emit(event: string, payload: unknown): void | Promise<void>;
}

function webkitHarness(): Harness {
  const win = {
    webkit: {
      messageHandlers: {
        tovrel: {
          postMessage(msg: { id: number; cmd: string; args: Record<string, unknown> }) {
            // The shell answers later, through the receiver, with bound arguments.
            setTimeout(() => receiver().reply(msg.id, answer(msg.cmd, msg.args)), 0);
          },
        },
      },
    },
  } as unknown as Window & Record<string, never>;
  const receiver = () => (win as unknown as Record<string, { reply: (id: number, e: unknown) => void; emit: (n: string, p: unknown) => void }>)[RECEIVER_NAME];
  const transport = createWebKitTransport(win);
  return { transport, emit: (event, payload) => receiver().emit(event, payload) };
}

// The bridge's event streams as the transport reads them: one response body per GET of the
// events route, into which a test writes Server-Sent Events messages.
class EventStreams {
  opened: { url: string; init?: RequestInit; push: (data: string) => void; end: () => void }[] = [];
  respond(url: string, init?: RequestInit): Response {
    const encoder = new TextEncoder();
    let controller!: ReadableStreamDefaultController<Uint8Array>;
    const body = new ReadableStream<Uint8Array>({ start: (c) => void (controller = c) });
    this.opened.push({
      url,
      init,
      // Split in two writes: a message may arrive in pieces.
      push: (data) => {
        const text = `data: ${data}\n\n`;
        controller.enqueue(encoder.encode(text.slice(0, 3)));
        controller.enqueue(encoder.encode(text.slice(3)));
      },
      end: () => controller.close(),
    });
    return new Response(body, { status: 200, headers: { 'Content-Type': 'text/event-stream' } });
  }
}

function jsonResponse(body: unknown, status = 200): Response {
  return new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } });
}

type FetchStub = (url: RequestInfo | URL, init?: RequestInit) => Promise<Response>;

/** A fetch that serves the events route from `streams` and everything else from `calls`. */
function bridgeFetch(streams: EventStreams, calls?: FetchStub): FetchStub {
  return async (url, init) => {
    if (url === EVENTS_PATH) return streams.respond(String(url), init);
    if (calls) return calls(url, init);
    const { cmd, args } = JSON.parse(String(init?.body));
    return jsonResponse(answer(cmd, args));
  };
}

function memoryStorage(entries: Record<string, string> = {}) {
  const data = new Map(Object.entries(entries));
  return { getItem: (k: string) => data.get(k) ?? null, setItem: (k: string, v: string) => void data.set(k, v), data };
}

const SECRET = 'c0ffee';

function bridgeHarness(calls?: FetchStub, streams = new EventStreams()): Harness & { streams: EventStreams } {
  const transport = createBridgeTransport({
    fetch: bridgeFetch(streams, calls) as typeof fetch,
    storage: memoryStorage({ [SECRET_KEY]: SECRET }),
    location: undefined,
    history: undefined,
    tabId: 'tab-1',
  });
  // Events arrive asynchronously over the stream: emit resolves once the sink has seen one.
  const delivered: (() => void)[] = [];
  const waited: Transport = {
    ...transport,
    connectEvents: (sink) =>
      transport.connectEvents((event, payload) => {
        sink(event, payload);
        delivered.shift()?.();
      }),
  };
  return {
    transport: waited,
    streams,
    emit: (event, payload) =>
      new Promise<void>((resolve) => {
        delivered.push(resolve);
        streams.opened[0].push(JSON.stringify({ event, payload }));
      }),
  };
}

function fakeHarness(): Harness {
  const shell = createFakeShell({
    get_token: () => 'tok-1',
    unit_command: () => undefined,
    text_error: () => {
      throw 'Token não encontrado';
    },
    app_error: async () => Promise.reject({ Database: 'disk I/O error' }),
    echo: (args) => args,
  });
  return { transport: shell, emit: shell.emit };
}

afterEach(() => {
  vi.useRealTimers();
  resetSecretRefused();
});

describe.each([
  ['window message handler', webkitHarness],
  ['loopback bridge', () => bridgeHarness()],
  ['in-page fake', fakeHarness],
])('shell client over the %s', (_name, make) => {
  it.each([
    ['a value', 'get_token', 'tok-1'],
    ['null for a unit result', 'unit_command', null],
    ['the arguments as sent', 'echo', { targetId: '12', uploadIds: ['a', 'b'], recursive: false }],
  ])('resolves with %s', async (_what, cmd, expected) => {
    setTransport(make().transport);
    const args = cmd === 'echo' ? { targetId: '12', uploadIds: ['a', 'b'], recursive: false } : {};
    await expect(invoke(cmd, args)).resolves.toEqual(expected);
  });

  it.each([
    ['a text error as the raw string', 'text_error', 'Token não encontrado'],
    ['an application error as its one-key object', 'app_error', { Database: 'disk I/O error' }],
    ['an unknown command with the shell text', 'no_such_command', notFound('no_such_command')],
  ])('rejects with %s', async (_what, cmd, expected) => {
    setTransport(make().transport);
    await expect(invoke(cmd)).rejects.toEqual(expected);
  });

  it('delivers events to their listeners until they unlisten', async () => {
    const h = make();
    setTransport(h.transport);
    const progress: unknown[] = [];
    const other: unknown[] = [];
    const stop = await listen('monitoring-progress', (e) => progress.push(e.payload));
    await listen('sync-error', (e) => other.push(e.payload));

    await h.emit('monitoring-progress', { target_id: '12', phase: 'syncing' });
    await h.emit('system:disk_full', { active: true });
    expect(progress).toEqual([{ target_id: '12', phase: 'syncing' }]);
    expect(other).toEqual([]);

    stop();
    stop(); // a second call is harmless
    await h.emit('monitoring-progress', { target_id: '12', phase: 'scanning' });
    expect(progress).toHaveLength(1);
  });
});

describe('window message handler', () => {
  it('ignores a reply for an id it no longer waits for and settles each call once', async () => {
    const posted: { id: number }[] = [];
    const win = { webkit: { messageHandlers: { tovrel: { postMessage: (m: { id: number }) => void posted.push(m) } } } };
    const t = createWebKitTransport(win as unknown as Window);
    const receiver = (win as unknown as Record<string, { reply: (id: number, e: unknown) => void }>)[RECEIVER_NAME];
    const call = t.invoke('get_token', {});
    receiver.reply(999, { ok: true, value: 'stale' });
    receiver.reply(posted[0].id, { ok: true, value: 'fresh' });
    receiver.reply(posted[0].id, { ok: false, error: 'late duplicate' });
    await expect(call).resolves.toBe('fresh');
  });

  it.each([
    ['an envelope from the reply-capable handler', () => Promise.resolve({ ok: false, error: { Io: 'x' } }), { Io: 'x' }],
    ['a reply that is no envelope', () => Promise.resolve('oops'), INVALID_REPLY],
    ['a handler that refuses the message', () => Promise.reject(new Error('not allowed by ACL')), 'not allowed by ACL'],
  ])('settles through postMessage with %s', async (_what, answerPromise, expected) => {
    const win = { webkit: { messageHandlers: { tovrel: { postMessage: answerPromise } } } };
    const t = createWebKitTransport(win as unknown as Window);
    await expect(t.invoke('cmd', {})).rejects.toEqual(expected);
  });

  it('is the transport picked inside the window, the bridge elsewhere', () => {
    const win = { webkit: { messageHandlers: { tovrel: { postMessage: () => undefined } } } };
    expect(selectTransport(win as unknown as Window).kind).toBe('webkit');
    expect(selectTransport({} as Window).kind).toBe('bridge');
  });
});

describe('loopback bridge', () => {
  it('posts {cmd, args} as JSON with the secret as a header, never as a cookie', async () => {
    const fetchSpy = vi.fn(async () => jsonResponse({ ok: true, value: 3 }));
    const h = bridgeHarness(fetchSpy as unknown as FetchStub);
    await expect(h.transport.invoke('cleanup_old_logs', { days: 30 })).resolves.toBe(3);
    expect(fetchSpy).toHaveBeenCalledWith(IPC_PATH, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', [SECRET_HEADER]: SECRET, [TAB_HEADER]: 'tab-1' },
      body: JSON.stringify({ cmd: 'cleanup_old_logs', args: { days: 30 } }),
    });
    // The event stream is a fetch too, so it carries the header as well.
    expect(h.streams.opened.map((o) => [o.url, o.init?.headers])).toEqual([[EVENTS_PATH, { [SECRET_HEADER]: SECRET }]]);
  });

  it.each([
    // The gate's refusal: the page's secret is missing or of another run.
    ['a refused request without an envelope', async () => new Response('forbidden', { status: 403 }), SECRET_REFUSED],
    ['a failed request without an envelope', async () => new Response('busy', { status: 503 }), bridgeFailure(503)],
    ['an ok reply that is not an envelope', async () => jsonResponse([1, 2]), INVALID_REPLY],
    ['an error envelope on an error status', async () => jsonResponse({ ok: false, error: 'x' }, 500), 'x'],
    [
      'a connection that fails',
      async () => Promise.reject(new TypeError('Failed to fetch')),
      'Falha na comunicação com o aplicativo: Failed to fetch',
    ],
  ])('rejects on %s', async (_what, fetchImpl, expected) => {
    const h = bridgeHarness(fetchImpl as unknown as FetchStub);
    await expect(h.transport.invoke('get_token', {})).rejects.toEqual(expected);
  });

  it('opens one event stream and skips messages it cannot read', async () => {
    const h = bridgeHarness();
    setTransport(h.transport);
    const seen: unknown[] = [];
    await listen('notification:batch', (e) => seen.push(e.payload));
    await listen('navigate-to-queue', (e) => seen.push(e.payload));
    expect(h.streams.opened.map((s) => s.url)).toEqual([EVENTS_PATH]);
    h.streams.opened[0].push('not json');
    h.streams.opened[0].push(JSON.stringify({ payload: 'no name' }));
    await h.emit('navigate-to-queue', undefined);
    expect(seen).toEqual([null]);
  });

  it('opens a dropped stream again after the retry delay', async () => {
    vi.useFakeTimers();
    const streams = new EventStreams();
    const t = createBridgeTransport({
      fetch: bridgeFetch(streams) as typeof fetch,
      storage: memoryStorage({ [SECRET_KEY]: SECRET }),
      location: undefined,
      history: undefined,
      retryMs: 1000,
    });
    t.connectEvents(() => undefined);
    await vi.waitFor(() => expect(streams.opened).toHaveLength(1));
    streams.opened[0].end();
    await vi.advanceTimersByTimeAsync(999);
    expect(streams.opened).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(streams.opened).toHaveLength(2);
  });

  it.each<[string, string, Record<string, string>, PageSecrets, string | null]>([
    ['the launch fragment, removed from the address', '#s=abc123', {}, { offered: 'abc123', stored: null }, '/target/7?tab=queue'],
    ['a new launch over an older secret', '#s=feed01', { [SECRET_KEY]: 'old' }, { offered: 'feed01', stored: 'old' }, '/target/7?tab=queue'],
    ['the secret kept by an earlier visit', '', { [SECRET_KEY]: 'kept' }, { offered: null, stored: 'kept' }, null],
    ['a fragment of the interface itself', '#section', {}, { offered: null, stored: null }, null],
    ['nothing at all', '', {}, { offered: null, stored: null }, null],
  ])('takes %s, storing nothing yet', (_what, hash, stored, expected, replaced) => {
    const storage = memoryStorage(stored);
    const replaceState = vi.fn();
    const location = { hash, pathname: '/target/7', search: '?tab=queue' };
    expect(takeSecret({ storage, location, history: { replaceState } })).toEqual(expected);
    expect(Object.fromEntries(storage.data)).toEqual(stored);
    expect(replaceState.mock.calls).toEqual(replaced ? [[null, '', replaced]] : []);
  });

  // The launch page leaves the secret in the tab's session storage: it is taken out at once, and
  // the address is left alone.
  it.each<[string, string, Record<string, string>, PageSecrets, Record<string, string>]>([
    ['left by the launch page', '', { [OFFERED_KEY]: 'feed02' }, { offered: 'feed02', stored: null }, {}],
    [
      'left by the launch page over the tab\'s copy',
      '',
      { [OFFERED_KEY]: 'feed02', [SECRET_KEY]: 'old' },
      { offered: 'feed02', stored: 'old' },
      { [SECRET_KEY]: 'old' },
    ],
    ['left empty', '', { [OFFERED_KEY]: '' }, { offered: null, stored: null }, {}],
    ['none left, a fragment given', '#s=abc123', {}, { offered: 'abc123', stored: null }, {}],
  ])('takes a secret %s', (_what, hash, inSession, expected, sessionAfter) => {
    const storage = memoryStorage({});
    const session = memoryStorage(inSession);
    const removeItem = (k: string) => void session.data.delete(k);
    const replaceState = vi.fn();
    const location = { hash, pathname: '/', search: '' };
    expect(takeSecret({ storage, session: { ...session, removeItem }, location, history: { replaceState } })).toEqual(
      expected,
    );
    expect(Object.fromEntries(session.data)).toEqual(sessionAfter);
    expect(replaceState.mock.calls).toEqual(hash ? [[null, '', '/']] : []);
  });

  // Any page of this machine can send the browser to "/#s=anything": the offered secret replaces
  // the kept one only once the bridge answered a call made with it.
  it.each<[string, (secret: string | null) => Response | Promise<Response>, string]>([
    ['accepted by the bridge', () => jsonResponse({ os: 'linux' }), 'feed01'],
    ['refused by the bridge', () => new Response('Forbidden', { status: 403 }), 'old'],
    ['not answered', () => Promise.reject(new TypeError('Failed to fetch')), 'old'],
  ])('an offered secret %s', async (_what, check, expected) => {
    const storage = memoryStorage({ [SECRET_KEY]: 'old' });
    const sent: [string, string | null][] = [];
    const fetchStub: FetchStub = async (_url, init) => {
      const { cmd, args } = JSON.parse(String(init?.body));
      const secret = (init?.headers as Record<string, string>)[SECRET_HEADER] ?? null;
      sent.push([cmd, secret]);
      if (cmd === 'get_system_info' && secret === 'feed01') return check(secret);
      return jsonResponse(answer(cmd, args));
    };
    const replaceState = vi.fn();
    const t = createBridgeTransport({
      fetch: bridgeFetch(new EventStreams(), fetchStub) as typeof fetch,
      storage,
      location: { hash: '#s=feed01', pathname: '/', search: '' },
      history: { replaceState },
    });
    await expect(t.invoke('get_token', {})).resolves.toBe('tok-1');
    expect(replaceState.mock.calls).toEqual([[null, '', '/']]);
    expect(storage.data.get(SECRET_KEY)).toBe(expected);
    expect(sent).toEqual([
      ['get_system_info', 'feed01'],
      ['get_token', expected],
    ]);
  });

  it('a refused secret makes the page say so, and sign-out forgets the kept one', async () => {
    resetSecretRefused();
    const storage = memoryStorage({ [SECRET_KEY]: 'from-last-run' });
    const removeItem = (k: string) => void storage.data.delete(k);
    const sent: (string | null)[] = [];
    const t = createBridgeTransport({
      fetch: bridgeFetch(new EventStreams(), async (_url, init) => {
        const secret = (init?.headers as Record<string, string>)[SECRET_HEADER] ?? null;
        sent.push(secret);
        return secret === 'this-run' ? jsonResponse({ ok: true, value: 'tok-1' }) : new Response('Forbidden', { status: 403 });
      }) as typeof fetch,
      storage: { ...storage, removeItem },
      location: undefined,
      history: undefined,
    });
    const told = vi.fn();
    const stop = onSecretRefused(told);
    expect(isSecretRefused()).toBe(false);
    await expect(t.invoke('store_token', { token: 'x' })).rejects.toBe(SECRET_REFUSED);
    expect(isSecretRefused()).toBe(true);
    expect(told).toHaveBeenCalledTimes(1);
    stop();

    // A new run's address opened in another tab: this tab reads the new secret; a sign-out
    // removes it from the browser while the open page keeps working.
    storage.setItem(SECRET_KEY, 'this-run');
    await expect(t.invoke('get_token', {})).resolves.toBe('tok-1');
    forgetBridgeSecret({ ...storage, removeItem });
    expect(storage.data.has(SECRET_KEY)).toBe(false);
    expect(sent).toEqual(['from-last-run', 'this-run']);
    resetSecretRefused();
  });

  it('after a sign-out a reload of the tab goes on, a new tab finds nothing', async () => {
    const storage = memoryStorage({ [SECRET_KEY]: 'this-run' });
    const removeItem = (k: string) => void storage.data.delete(k);
    const tab = memoryStorage();
    const sent: (string | null)[] = [];
    const fetchStub = bridgeFetch(new EventStreams(), async (_url, init) => {
      const secret = (init?.headers as Record<string, string>)[SECRET_HEADER] ?? null;
      sent.push(secret);
      return secret === 'this-run' ? jsonResponse({ ok: true, value: 'tok-1' }) : new Response('Forbidden', { status: 403 });
    }) as typeof fetch;
    const load = (session: ReturnType<typeof memoryStorage>) =>
      createBridgeTransport({ fetch: fetchStub, storage: { ...storage, removeItem }, session, location: undefined, history: undefined });
    await expect(load(tab).invoke('get_token', {})).resolves.toBe('tok-1');
    forgetBridgeSecret({ ...storage, removeItem });
    await expect(load(tab).invoke('get_token', {})).resolves.toBe('tok-1');
    await expect(load(memoryStorage()).invoke('get_token', {})).rejects.toBe(SECRET_REFUSED);
    expect(sent).toEqual(['this-run', 'this-run', null]);
  });

  it.each([
    ['one whole message', 'data: {"a":1}\n\n', ['{"a":1}'], ''],
    ['a comment and a retry line', ': ping\n\nretry: 1000\n\ndata: x\n\n', ['x'], ''],
    ['a message still arriving', 'data: {"a":1}\n\ndata: {"b"', ['{"a":1}'], 'data: {"b"'],
    ['line breaks of another system', 'data: y\r\n\r\n', ['y'], ''],
  ])('splits the stream: %s', (_what, buffer, messages, rest) => {
    expect(splitEventMessages(buffer)).toEqual({ messages, rest });
  });
});

describe('dialogs of a shell without a display', () => {
  type Request = Parameters<typeof answerDialog>[0];
  it.each<[string, Omit<Request, 'id'>, string | null, string, unknown]>([
    ['a confirmation', { kind: 'ask', details: { message: 'Limpar a fila?', title: 'Confirmar' } }, 'yes', 'Confirmar\n\nLimpar a fila?', true],
    ['a refused confirmation', { kind: 'ask', details: { message: 'Limpar a fila?' } }, 'no', 'Limpar a fila?', false],
    ['a folder typed in the prompt', { kind: 'folder', details: { title: 'Escolha a pasta' } }, '  /fotos/2024 ', 'Escolha a pasta', '/fotos/2024'],
    ['a cancelled prompt', { kind: 'folder', details: { title: 'Escolha a pasta' } }, null, 'Escolha a pasta', null],
    ['an empty prompt', { kind: 'open', details: { directory: true } }, '   ', 'Caminho da pasta', null],
    ['one file of a multiple pick', { kind: 'open', details: { multiple: true } }, '/fotos/a.jpg', 'Caminho do arquivo', ['/fotos/a.jpg']],
    ['a single file', { kind: 'open', details: {} }, '/fotos/a.jpg', 'Caminho do arquivo', '/fotos/a.jpg'],
  ])('answer %s', (_what, request, typed, shown, expected) => {
    const confirm = vi.fn((_m: string) => typed === 'yes');
    const prompt = vi.fn((_m: string) => typed);
    expect(answerDialog({ id: 1, ...request }, { confirm, prompt })).toEqual(expected);
    expect([...confirm.mock.calls, ...prompt.mock.calls]).toEqual([[shown]]);
  });

  it('asks each dialog once, posts the answer and keeps it from the listeners', async () => {
    const streams = new EventStreams();
    const fetchSpy = vi.fn(async (_url: RequestInfo | URL, _init?: RequestInit) => jsonResponse({ ok: true, value: null }));
    const prompt = vi.fn(() => '/fotos');
    const t = createBridgeTransport({
      fetch: bridgeFetch(streams, fetchSpy) as typeof fetch,
      storage: memoryStorage({ [SECRET_KEY]: SECRET }),
      location: undefined,
      history: undefined,
      prompt,
      confirm: () => true,
    });
    setTransport(t);
    // The first call opens the stream even before anyone listens.
    await invoke('get_token');
    expect(streams.opened).toHaveLength(1);
    const seen: unknown[] = [];
    await listen(DIALOG_EVENT, (e) => seen.push(e));
    const dialog = JSON.stringify({ event: DIALOG_EVENT, payload: { id: 7, kind: 'folder', details: { title: 'Pasta' } } });
    streams.opened[0].push(dialog);
    streams.opened[0].push(dialog); // sent again after a reconnect
    await vi.waitFor(() => expect(fetchSpy.mock.calls.filter(([url]) => url === DIALOG_PATH)).toHaveLength(1));
    const [, init] = fetchSpy.mock.calls.find(([url]) => url === DIALOG_PATH)!;
    expect(JSON.parse(String(init?.body))).toEqual({ id: 7, answer: '/fotos' });
    expect(init?.headers).toEqual({ 'Content-Type': 'application/json', [SECRET_HEADER]: SECRET });
    expect(prompt).toHaveBeenCalledTimes(1);
    expect(seen).toEqual([]);
  });
});

// The tabs of one browser: Web Locks granted in request order and released when their callback
// settles or their tab closes, and a BroadcastChannel that reaches the other open tabs.
class Browser {
  private held = new Map<string, string>(); // lock -> tab
  private queued: { name: string; tab: string; callback: () => Promise<unknown> }[] = [];
  private channels: { tab: string; channel: TabChannel }[] = [];
  closed = new Set<string>();

  locksOf(tab: string): Pick<LockManager, 'request'> {
    return {
      request: ((name: string, callback: () => Promise<unknown>) => {
        this.queued.push({ name, tab, callback });
        this.grant();
        return new Promise(() => {});
      }) as unknown as LockManager['request'],
    };
  }

  channelOf(tab: string): (name: string) => TabChannel {
    return () => {
      const channel: TabChannel = {
        onmessage: null,
        postMessage: (data: unknown) => {
          for (const other of this.channels) {
            if (other.tab === tab || this.closed.has(other.tab)) continue;
            queueMicrotask(() => other.channel.onmessage?.({ data } as MessageEvent));
          }
        },
      };
      this.channels.push({ tab, channel });
      return channel;
    };
  }

  close(tab: string) {
    this.closed.add(tab);
    for (const [name, holder] of [...this.held]) if (holder === tab) this.held.delete(name);
    this.queued = this.queued.filter((q) => q.tab !== tab);
    this.grant();
  }

  private grant() {
    for (const q of [...this.queued]) {
      if (this.held.has(q.name)) continue;
      this.held.set(q.name, q.tab);
      this.queued.splice(this.queued.indexOf(q), 1);
      void Promise.resolve(q.callback()).finally(() => {
        if (this.held.get(q.name) === q.tab) this.held.delete(q.name);
        this.grant();
      });
    }
  }
}

describe('tabs of one browser', () => {
  function tabs(names: string[]) {
    const browser = new Browser();
    const streams = new EventStreams();
    const answers: { tab: string; body: unknown }[] = [];
    const prompts: string[] = [];
    const heard: Record<string, unknown[]> = {};
    const transports = names.map((tab) => {
      const t = createBridgeTransport({
        fetch: (async (url: RequestInfo | URL, init?: RequestInit) => {
          if (browser.closed.has(tab)) return Promise.reject(new TypeError('tab closed'));
          if (url === EVENTS_PATH) return streams.respond(`${EVENTS_PATH}#${tab}`, init);
          if (url === DIALOG_PATH) {
            answers.push({ tab, body: JSON.parse(String(init?.body)) });
            return jsonResponse({ ok: true, value: null });
          }
          return jsonResponse({ ok: true, value: null });
        }) as typeof fetch,
        storage: memoryStorage({ [SECRET_KEY]: SECRET }),
        location: undefined,
        history: undefined,
        prompt: () => {
          prompts.push(tab);
          return '/fotos';
        },
        locks: browser.locksOf(tab),
        channel: browser.channelOf(tab),
        tabId: tab,
      });
      heard[tab] = [];
      t.connectEvents((event) => heard[tab].push(event));
      return t;
    });
    const push = (index: number, event: string, payload: unknown) =>
      streams.opened[index].push(JSON.stringify({ event, payload }));
    return { browser, streams, answers, prompts, heard, transports, push };
  }

  it('share one stream, and another tab takes it over when its tab closes', async () => {
    const b = tabs(['a', 'b', 'c']);
    await vi.waitFor(() => expect(b.streams.opened.map((s) => s.url)).toEqual([`${EVENTS_PATH}#a`]));
    b.push(0, 'navigate-to-queue', null);
    await vi.waitFor(() => expect(b.heard).toEqual({ a: ['navigate-to-queue'], b: ['navigate-to-queue'], c: ['navigate-to-queue'] }));

    b.browser.close('a');
    b.streams.opened[0].end();
    await vi.waitFor(() => expect(b.streams.opened.map((s) => s.url)).toEqual([`${EVENTS_PATH}#a`, `${EVENTS_PATH}#b`]));
    b.push(1, 'tray:stats-updated', {});
    await vi.waitFor(() => expect(b.heard.c).toEqual(['navigate-to-queue', 'tray:stats-updated']));
    expect(b.heard.b).toEqual(['navigate-to-queue', 'tray:stats-updated']);
  });

  it('show a dialog only in the tab whose call opened it; one whose tab closed is cancelled', async () => {
    const b = tabs(['a', 'b', 'c']);
    await vi.waitFor(() => expect(b.streams.opened).toHaveLength(1));
    b.push(0, DIALOG_EVENT, { id: 4, kind: 'folder', details: { title: 'Pasta' }, tab: 'c' });
    await vi.waitFor(() => expect(b.answers).toEqual([{ tab: 'c', body: { id: 4, answer: '/fotos' } }]));
    expect(b.prompts).toEqual(['c']);
    // A dialog that names no tab is the reading tab's.
    b.push(0, DIALOG_EVENT, { id: 5, kind: 'folder', details: {} });
    await vi.waitFor(() => expect(b.prompts).toEqual(['c', 'a']));

    // The asking tab closes before it answers: the reading tab cancels the dialog.
    b.browser.close('b');
    b.push(0, DIALOG_EVENT, { id: 6, kind: 'folder', details: {}, tab: 'b' });
    await vi.waitFor(() => expect(b.answers.at(-1)).toEqual({ tab: 'a', body: { id: 6, answer: null } }));
    expect(b.prompts).toEqual(['c', 'a']);
  });

  it('name their tab on every call', async () => {
    const b = tabs(['a', 'b']);
    const seen: unknown[] = [];
    const t = createBridgeTransport({
      fetch: (async (_url: RequestInfo | URL, init?: RequestInit) => {
        seen.push((init?.headers as Record<string, string>)[TAB_HEADER]);
        return jsonResponse({ ok: true, value: null });
      }) as typeof fetch,
      storage: memoryStorage({ [SECRET_KEY]: SECRET }),
      location: undefined,
      history: undefined,
      locks: b.browser.locksOf('z'),
      channel: b.browser.channelOf('z'),
    });
    await t.invoke('get_token', {});
    await t.invoke('get_token', {});
    expect(seen).toHaveLength(2);
    expect(seen[0]).toMatch(/^[0-9A-Za-z-]{8,64}$/);
    expect(seen[1]).toBe(seen[0]);
  });
});

describe('plug-in helpers', () => {
  it('send the dialog, opener and listen calls with their arguments', async () => {
    const shell = createFakeShell({
      'plugin:dialog|ask': () => true,
      'plugin:dialog|open': () => ['/fotos/a.jpg', '/fotos/b.JPG'],
      'plugin:opener|open_path': () => null,
    });
    setTransport(shell);
    await expect(ask('Remover 3 itens?', { title: 'Confirmar', kind: 'warning' })).resolves.toBe(true);
    const filters = [{ name: 'Fotos', extensions: ['jpg', 'jpeg'] }];
    await expect(open({ multiple: true, filters })).resolves.toEqual(['/fotos/a.jpg', '/fotos/b.JPG']);
    await expect(openPath('/fotos')).resolves.toBeUndefined();
    expect(shell.calls.map((c) => [c.cmd, c.args])).toEqual([
      ['plugin:dialog|ask', { message: 'Remover 3 itens?', title: 'Confirmar', kind: 'warning' }],
      ['plugin:dialog|open', { options: { multiple: true, filters } }],
      ['plugin:opener|open_path', { path: '/fotos' }],
    ]);
  });

  it('ask answers false for anything but true, and a refused call rejects', async () => {
    const shell = createFakeShell({ 'plugin:dialog|ask': () => null });
    setTransport(shell);
    await expect(ask('?')).resolves.toBe(false);
    shell.handle('plugin:opener|open_path', () => {
      throw 'plugin:opener|open_path not allowed by ACL';
    });
    await expect(openPath('/etc/passwd')).rejects.toBe('plugin:opener|open_path not allowed by ACL');
  });

  it('hands on dropped paths, ignoring empty or malformed drops, and unsubscribes', async () => {
    const shell = createFakeShell();
    setTransport(shell);
    const drops: string[][] = [];
    const stop = await onFileDrop((paths) => drops.push(paths));
    expect(shell.listening()).toEqual(['shell:file-drop']);
    shell.emit('shell:file-drop', { paths: ['/a/IMG_1.JPG', 7] });
    shell.emit('shell:file-drop', { paths: [] });
    shell.emit('shell:file-drop', null);
    stop();
    await vi.waitFor(() => expect(shell.listening()).toEqual([]));
    expect(drops).toEqual([['/a/IMG_1.JPG']]);
  });

  it('a failed subscription rejects and leaves no listener behind', async () => {
    const shell = createFakeShell();
    shell.handle('plugin:event|listen', () => {
      throw 'plugin:event|listen not allowed by ACL';
    });
    setTransport(shell);
    const seen: unknown[] = [];
    await expect(listen('sync-error', (e) => seen.push(e))).rejects.toBe('plugin:event|listen not allowed by ACL');
    shell.emit('sync-error', {});
    expect(seen).toEqual([]);
  });
});
