// Every bridge route needs the per-run secret as the X-Tovrel-Bridge header. It is never a
// cookie: browsers send cookies to every port of a host, so a page of another local server
// would carry it. The launch address answers a page that leaves the secret in the tab's session
// storage (under OFFERED_KEY) and replaces itself with "/", so no address the browser keeps in
// its history holds it; the page takes the secret from there at once and, once the bridge
// accepted it, keeps it in its
// origin's local storage (the origin is this bridge's own port), and a copy in the tab's session
// storage. A sign-out removes the kept one; the tab's copy lets that tab reload until it closes
// (the launch address works once, so without it a reload after a sign-out would need a restart).

export const IPC_PATH = '/__ipc';
export const SECRET_HEADER = 'X-Tovrel-Bridge';
export const SECRET_KEY = 'tovrel.bridge-secret';
/** Where the launch page leaves the secret for the interface to take. */
export const OFFERED_KEY = 'tovrel.bridge-offered';

export type SecretStorage = Pick<Storage, 'getItem' | 'setItem'> & Partial<Pick<Storage, 'removeItem'>>;
type PageAddress = Pick<Location, 'hash' | 'pathname' | 'search'>;

/** The page's parts the secret is read from and kept in. */
export interface PageDeps {
  storage: SecretStorage | undefined;
  /** The tab's own copy (session storage). */
  session: SecretStorage | undefined;
  location: PageAddress | undefined;
  history: Pick<History, 'replaceState'> | undefined;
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

export function markSecretRefused(): void {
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

/**
 * The secret of a new transport: the kept one at once, an offered one once the bridge accepted it
 * (`ready` settles then). `headers` adds the current secret to a request's headers.
 */
export function connectSecret(
  deps: Partial<PageDeps>,
  doFetch: typeof fetch,
  base: string,
): { ready: Promise<void>; headers: (extra?: Record<string, string>) => Record<string, string> } {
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
  return { ready, headers };
}

function pick(deps: Partial<PageDeps>): Partial<PageDeps> {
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
