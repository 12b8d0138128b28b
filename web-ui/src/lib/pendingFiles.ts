import { create } from 'zustand';

// Files handed to the program from outside the window (command line, upload link) wait in local
// storage until the album choice queues them, whatever sign-ins or reloads come between.

export const PENDING_FILES_KEY = 'tovrel_pending_files';
export const PENDING_CLI_FILES_KEY = 'tovrel_pending_cli_files';
export const DEEP_LINK_TEST_KEY = 'tovrel_deep_link_test';
export const ALBUM_CHOICE_PATH = '/select-album';

/** A link's files as the link hook keeps them. */
export interface LinkPayload {
  files: string[];
  folder_id?: string;
  recursive: boolean;
}

export type PendingSource = 'cli' | 'deep-link';

/** The navigation state of the album choice: one batch of files. */
export interface AlbumChoiceState {
  files: string[];
  folderId?: number;
  recursive: boolean;
  source: PendingSource;
}

const PAGES_IN_USE = ['/upload', '/monitor', '/settings', '/queue', '/logs', '/albums', '/eventos', '/dashboard', ALBUM_CHOICE_PATH];

export function isPageInUse(path: string): boolean {
  return PAGES_IN_USE.some((prefix) => path.startsWith(prefix));
}

const texts = (value: unknown): string[] => (Array.isArray(value) ? value.filter((v): v is string => typeof v === 'string' && v !== '') : []);
const union = (a: string[], b: string[]) => [...new Set([...a, ...b])];

/** A link's remote folder id as a number, absent when missing or not decimal. */
export function folderIdOf(folderId: unknown): number | undefined {
  if (typeof folderId === 'number' && Number.isInteger(folderId)) return folderId;
  if (typeof folderId !== 'string' || !/^\s*-?\d+/.test(folderId)) return undefined;
  return Number.parseInt(folderId, 10);
}

function readKey(key: string): unknown {
  const raw = localStorage.getItem(key);
  if (raw === null) return null;
  try {
    return JSON.parse(raw);
  } catch {
    console.error(`[PendingFiles] valor ilegível em ${key}; removido`);
    localStorage.removeItem(key);
    return null;
  }
}

/** Every batch waiting, link files first; unreadable values are dropped. */
export function readPendingBatches(): AlbumChoiceState[] {
  const batches: AlbumChoiceState[] = [];
  const link = readKey(PENDING_FILES_KEY);
  if (link !== null) {
    const record = (typeof link === 'object' && !Array.isArray(link) ? link : {}) as Partial<LinkPayload>;
    const files = Array.isArray(link) ? texts(link) : texts(record.files);
    if (files.length > 0) {
      const folderId = folderIdOf(record.folder_id);
      batches.push({ files, ...(folderId !== undefined ? { folderId } : {}), recursive: record.recursive === true, source: 'deep-link' });
    } else localStorage.removeItem(PENDING_FILES_KEY);
  }
  const cli = texts(readKey(PENDING_CLI_FILES_KEY));
  if (cli.length > 0) batches.push({ files: cli, recursive: false, source: 'cli' });
  else localStorage.removeItem(PENDING_CLI_FILES_KEY);
  return batches;
}

interface PendingFilesState {
  batches: AlbumChoiceState[];
  refresh(): void;
}

/** What the banner and the album choice show; refreshed by every write below. */
export const usePendingFilesStore = create<PendingFilesState>()((set) => ({
  batches: [],
  refresh: () => set({ batches: readPendingBatches() }),
}));

const refresh = () => usePendingFilesStore.getState().refresh();

/** Adds command-line files to those already waiting. */
export function storePendingCliFiles(paths: string[]): void {
  const waiting = texts(readKey(PENDING_CLI_FILES_KEY));
  localStorage.setItem(PENDING_CLI_FILES_KEY, JSON.stringify(union(waiting, texts(paths))));
  refresh();
}

/** Adds a link's files to those already waiting; the newest link's folder and recursion hold. */
export function storePendingLink(payload: LinkPayload): void {
  const stored = readKey(PENDING_FILES_KEY) as Partial<LinkPayload> | null;
  const waiting = stored && typeof stored === 'object' && !Array.isArray(stored) ? texts(stored.files) : [];
  const next: LinkPayload = { files: union(waiting, texts(payload.files)), recursive: payload.recursive === true };
  if (payload.folder_id !== undefined && payload.folder_id !== null) next.folder_id = payload.folder_id;
  localStorage.setItem(PENDING_FILES_KEY, JSON.stringify(next));
  refresh();
}

/** The album choice consumed this batch. */
export function clearPendingBatch(source: PendingSource): void {
  localStorage.removeItem(source === 'cli' ? PENDING_CLI_FILES_KEY : PENDING_FILES_KEY);
  refresh();
}

// The batches already sent to the album choice in this window, so that moving between pages
// does not send the user there again.
export const handedOver = new Set<string>();
const signature = (batch: AlbumChoiceState) => `${batch.source}:${batch.files.join('\n')}`;

/**
 * After sign-in: waiting files go to the album choice unless a page in use is shown, where the
 * banner tells about them instead. Nothing is removed here; the album choice removes what it
 * queues.
 */
export function handOverPendingFiles(
  pathname: string,
  navigate: (path: string, options: { state: AlbumChoiceState }) => void,
  notify: () => void,
): void {
  refresh();
  if (isPageInUse(pathname)) return;
  const batch = usePendingFilesStore.getState().batches.find((b) => !handedOver.has(signature(b)));
  if (!batch) return;
  sendToAlbumChoice(batch, navigate);
  notify();
}

/** Opens the album choice for a batch that is already stored. */
export function sendToAlbumChoice(batch: AlbumChoiceState, navigate: (path: string, options: { state: AlbumChoiceState }) => void): void {
  handedOver.add(signature(batch));
  navigate(ALBUM_CHOICE_PATH, { state: batch });
}
