import { act, render, renderHook, waitFor } from '@testing-library/react';
import { MemoryRouter, Route, Routes, useLocation } from 'react-router-dom';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useCliArgs } from '@/app/outsideFiles/useCliArgs';
import { useDeepLink } from '@/app/outsideFiles/useDeepLink';
import { droppedFiles, guardWindowDrops, useFileDrop } from '@/hooks/useFileDrop';
import { useSecretClick } from '@/app/header/useSecretClick';
import { DEEP_LINK_TEST_KEY, handOverPendingFiles, PENDING_CLI_FILES_KEY, PENDING_FILES_KEY, readPendingBatches } from '@/lib/pendingFiles';
import { FILE_DROP_EVENT, setTransport } from '@/lib/shell';
import { createFakeShell, type FakeShell } from '../support/fakeShell';
import { settle } from '../support/deferred';
import { shownToasts, toastsOf } from '../support/toasts';
import { resetCliArgs, resetPendingFiles } from '../support/freshPage';

vi.mock('sonner', async () => (await import('../support/toasts')).toastModule());

let shell: FakeShell;
let cliArgs: string[];
let seen: { path: string; state: unknown };

function Where() {
  const location = useLocation();
  seen = { path: location.pathname, state: location.state };
  return null;
}

interface Session {
  isAuthenticated: boolean;
  isDbReady: boolean;
}

function CliArgs({ session }: { session: Session }) {
  useCliArgs(session);
  return null;
}

function DeepLink({ session }: { session: Session }) {
  useDeepLink(session);
  return null;
}

function mount(start: string, session: Session, link = false) {
  const tree = (s: Session) => (
    <MemoryRouter initialEntries={[start]}>
      <CliArgs session={s} />
      {link && <DeepLink session={s} />}
      <Routes>
        <Route path="*" element={<Where />} />
      </Routes>
    </MemoryRouter>
  );
  const view = render(tree(session));
  return { rerender: (s: Session) => view.rerender(tree(s)) };
}

const stored = (key: string) => JSON.parse(localStorage.getItem(key) ?? 'null');
const signedOut = { isAuthenticated: false, isDbReady: false };
const ready = { isAuthenticated: true, isDbReady: true };

beforeEach(() => {
  resetCliArgs();
  resetPendingFiles();
  shownToasts.length = 0;
  cliArgs = [];
  shell = createFakeShell({
    get_cli_args: () => cliArgs,
    handle_deep_link: (a) => {
      if (String(a.url).includes('nada')) throw 'Nenhum arquivo válido encontrado';
      return { files: ['/fotos/link.jpg'], target_id: '5', folder_id: null, recursive: true };
    },
  });
  setTransport(shell);
});

describe('command-line files', () => {
  it('before sign-in are kept for later and the start page stays', async () => {
    cliArgs = ['/fotos/a.jpg', '/fotos/b.mp4'];
    mount('/', signedOut, true);
    await waitFor(() => expect(stored(PENDING_CLI_FILES_KEY)).toEqual(['/fotos/a.jpg', '/fotos/b.mp4']));
    expect(toastsOf('info')).toEqual(['Faça login para continuar o upload dos arquivos']);
    expect(seen.path).toBe('/');
    // The link hook does not hand the same list over a second time.
    expect(stored(PENDING_FILES_KEY)).toBeNull();
    expect(readPendingBatches()).toHaveLength(1);
  });

  it('are handed over once: after they were queued, a sign-in does not bring them back', async () => {
    cliArgs = ['/fotos/a.jpg'];
    const view = mount('/login', signedOut);
    await waitFor(() => expect(stored(PENDING_CLI_FILES_KEY)).toEqual(['/fotos/a.jpg']));
    localStorage.removeItem(PENDING_CLI_FILES_KEY);
    view.rerender({ isAuthenticated: true, isDbReady: false });
    view.rerender(ready);
    await settle();
    expect(stored(PENDING_CLI_FILES_KEY)).toBeNull();
  });

  it('wait for the database once signed in, then go to the album choice', async () => {
    cliArgs = ['/fotos/a.jpg'];
    const view = mount('/notifications', { isAuthenticated: true, isDbReady: false });
    await settle();
    expect(stored(PENDING_CLI_FILES_KEY)).toBeNull();
    view.rerender(ready);
    await waitFor(() => expect(seen.path).toBe('/select-album'));
    expect(seen.state).toEqual({ files: ['/fotos/a.jpg'], recursive: false, source: 'cli' });
    expect(toastsOf('info')).toEqual(['1 arquivo(s) adicionado(s) via linha de comando']);
    // Kept until the album choice queues them.
    expect(stored(PENDING_CLI_FILES_KEY)).toEqual(['/fotos/a.jpg']);
  });

  it('of a second launch on a page in use are added to those waiting, without leaving the page', async () => {
    localStorage.setItem(PENDING_CLI_FILES_KEY, JSON.stringify(['/fotos/a.jpg']));
    mount('/queues', ready);
    await waitFor(() => expect(shell.listening()).toContain('cli-args-received'));
    act(() => shell.emit('cli-args-received', ['/fotos/a.jpg', '/fotos/c.jpg']));
    act(() => shell.emit('cli-args-received', { paths: ['/x.jpg'] }));
    expect(stored(PENDING_CLI_FILES_KEY)).toEqual(['/fotos/a.jpg', '/fotos/c.jpg']);
    expect(seen.path).toBe('/queues');
  });

  it('left out by a second launch (not UTF-8) are counted in one warning', async () => {
    mount('/queues', ready);
    await waitFor(() => expect(shell.listening()).toContain('cli-args-refused'));
    act(() => shell.emit('cli-args-refused', { count: 2 }));
    act(() => shell.emit('cli-args-refused', { count: 'x' }));
    expect(toastsOf('warning')).toEqual(['2 argumento(s) recusado(s): o nome não é texto UTF-8']);
  });
});

describe('upload links', () => {
  it('a test link before sign-in is parsed once and kept for after sign-in', async () => {
    localStorage.setItem(DEEP_LINK_TEST_KEY, 'tovrel://upload?files=/fotos/link.jpg&album=5');
    mount('/', signedOut, true);
    await waitFor(() => expect(stored(PENDING_FILES_KEY)).toEqual({ files: ['/fotos/link.jpg'], recursive: true }));
    expect(shell.callsOf('handle_deep_link')).toEqual([{ url: 'tovrel://upload?files=/fotos/link.jpg&album=5' }]);
    expect(localStorage.getItem(DEEP_LINK_TEST_KEY)).toBeNull();
  });

  it('signed in, a link without a folder goes to the album choice with no folder id', async () => {
    localStorage.setItem(DEEP_LINK_TEST_KEY, 'tovrel://upload?files=/fotos/link.jpg');
    mount('/notifications', ready, true);
    await waitFor(() => expect(seen.path).toBe('/select-album'));
    expect(seen.state).toEqual({ files: ['/fotos/link.jpg'], recursive: true, source: 'deep-link' });
  });

  it('a link the back end refuses leaves nothing pending', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    localStorage.setItem(DEEP_LINK_TEST_KEY, 'tovrel://upload?files=/nada.jpg');
    mount('/', signedOut, true);
    await settle();
    expect(readPendingBatches()).toEqual([]);
  });
});

describe('hand-over after sign-in', () => {
  it('sends waiting files to the album choice once, from a page not in use only, and keeps them stored', () => {
    localStorage.setItem(PENDING_FILES_KEY, JSON.stringify({ files: ['/a.jpg'], folder_id: '12', recursive: false }));
    localStorage.setItem(PENDING_CLI_FILES_KEY, 'not json');
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const navigate = vi.fn();
    const notify = vi.fn();

    handOverPendingFiles('/albums', navigate, notify);
    expect(navigate).not.toHaveBeenCalled();
    expect(localStorage.getItem(PENDING_CLI_FILES_KEY)).toBeNull();

    handOverPendingFiles('/notifications', navigate, notify);
    handOverPendingFiles('/metrics', navigate, notify);
    expect(navigate.mock.calls).toEqual([['/select-album', { state: { files: ['/a.jpg'], folderId: 12, recursive: false, source: 'deep-link' } }]]);
    expect(notify).toHaveBeenCalledTimes(1);
    expect(stored(PENDING_FILES_KEY)).toEqual({ files: ['/a.jpg'], folder_id: '12', recursive: false });
  });
});

describe('dropped files', () => {
  it.each([
    ['only documents', ['/docs/a.pdf', '/docs/b'], []],
    [
      'a photo and a document',
      ['/fotos/IMG.JPG', '/docs/a.pdf'],
      [{ path: '/fotos/IMG.JPG', name: 'IMG.JPG', type: 'image/jpeg' }],
    ],
    [
      'photos and videos',
      ['/f/a.jpeg', '/f/b.mov', '/f/c.mp4'],
      [
        { path: '/f/a.jpeg', name: 'a.jpeg', type: 'image/jpeg' },
        { path: '/f/b.mov', name: 'b.mov', type: 'video/mov' },
        { path: '/f/c.mp4', name: 'c.mp4', type: 'video/mp4' },
      ],
    ],
  ])('%s', (_name, paths, expected) => {
    expect(droppedFiles(paths)).toEqual(expected);
  });

  it('reach the callback only while enabled, and a drop of documents calls nothing', async () => {
    const onFiles = vi.fn();
    const hook = renderHook(({ enabled }) => useFileDrop(onFiles, enabled), { initialProps: { enabled: true } });
    await waitFor(() => expect(shell.listening()).toContain(FILE_DROP_EVENT));
    shell.emit(FILE_DROP_EVENT, { paths: ['/docs/a.pdf'] });
    shell.emit(FILE_DROP_EVENT, { paths: ['/fotos/a.jpg', '/docs/a.pdf'] });
    expect(onFiles.mock.calls).toEqual([[[{ path: '/fotos/a.jpg', name: 'a.jpg', type: 'image/jpeg' }]]]);
    hook.rerender({ enabled: false });
    await waitFor(() => expect(shell.listening()).not.toContain(FILE_DROP_EVENT));
  });

  it('dropped on the window do not make the page navigate', () => {
    const release = guardWindowDrops();
    const drop = new Event('drop', { cancelable: true });
    document.dispatchEvent(drop);
    expect(drop.defaultPrevented).toBe(true);
    release();
    const later = new Event('dragover', { cancelable: true });
    document.dispatchEvent(later);
    expect(later.defaultPrevented).toBe(false);
  });
});

describe('developer gesture', () => {
  afterEach(() => vi.useRealTimers());

  it.each([
    ['five clicks inside the window fire once', [0, 100, 200, 300, 400], 1],
    ['four clicks do not', [0, 100, 200, 300], 0],
    ['five clicks spread beyond the window do not', [0, 600, 1200, 1800, 2400], 0],
    // the click that reaches five drops only the times more than the window old
    ['five clicks whose first is exactly the window old fire', [0, 250, 500, 750, 1000], 1],
    ['five clicks whose first is older than the window do not', [0, 250, 500, 750, 1001], 0],
    ['old clicks dropped, the last five inside the window fire', [0, 1500, 1600, 1700, 1800, 1900], 1],
    ['a click after an activation starts a new count', [0, 100, 200, 300, 400, 500, 600, 700, 800], 1],
    ['ten quick clicks fire twice', [0, 50, 100, 150, 200, 250, 300, 350, 400, 450], 2],
  ])('%s', (_name, at, fired) => {
    vi.useFakeTimers({ now: 0 });
    const onActivate = vi.fn();
    const { result } = renderHook(() => useSecretClick({ clicks: 5, timeWindow: 1000, onActivate }));
    for (const time of at) {
      vi.setSystemTime(time);
      act(() => result.current.handleClick());
    }
    expect(onActivate).toHaveBeenCalledTimes(fired);
    expect(result.current.isActive).toBe(fired > 0);
    act(() => result.current.reset());
    expect(result.current.isActive).toBe(false);
  });
});
