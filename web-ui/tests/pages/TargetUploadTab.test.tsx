import { act, fireEvent, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { validatePickedFiles } from '@/pages/target/DropZone';
import { albumService } from '@/services/albumService';
import { useUploadStore } from '@/store/uploadStore';
import { deferred } from '../support/deferred';
import { shownToasts, toastsOf } from '../support/toasts';
import { album, mountTarget, targetService, targetShell } from './targetSupport';
import { resetApiState } from '../support/freshPage';

vi.mock('sonner', async () => (await import('../support/toasts')).toastModule());

// Counters of get_uploads_stats: total, pending, uploading, done, failed, then sizes.
const counters = (total: number, pending: number, uploading: number, done: number, failed: number) => [
  total, pending, uploading, done, failed, 0, 0, 0, 0, 0,
];

beforeEach(() => {
  resetApiState();
  shownToasts.length = 0;
  useUploadStore.setState({ currentTarget: null });
  vi.useFakeTimers({ shouldAdvanceTime: true });
});
afterEach(() => vi.useRealTimers());

const zone = () => screen.getByRole('button', { name: 'Arraste fotos e vídeos aqui' });

async function openUploadTab(extra: Parameters<typeof targetShell>[0] = {}, record = album()) {
  const shell = targetShell(extra);
  const service = targetService(record);
  mountTarget('/upload/album/a1?tab=upload');
  await screen.findByRole('heading', { name: record.title as string });
  await screen.findByText('Arraste fotos e vídeos aqui');
  return { shell, service };
}

describe('choosing files', () => {
  it('keeps photos and videos by extension (picker paths carry no type), naming the others once', () => {
    const seen: unknown[] = [];
    const listener = (e: Event) => seen.push((e as CustomEvent).detail);
    window.addEventListener('file-validation-error', listener);
    const kept = validatePickedFiles([
      { name: 'a.JPG', path: '/f/a.JPG' },
      { name: 'b.mov', path: '/f/b.mov' },
      { name: 'c.png', path: '/f/c.png' },
      { name: 'sem-extensao', type: 'image/jpeg', path: '/f/sem-extensao' },
    ]);
    window.removeEventListener('file-validation-error', listener);
    expect(kept.map((f) => f.name)).toEqual(['a.JPG', 'b.mov', 'sem-extensao']);
    expect(toastsOf('error')).toEqual(['1 arquivo(s) com formato não suportado: c.png']);
    expect(seen).toEqual([{ message: 'Formato não suportado: c.png', files: ['c.png'] }]);
  });

  it('the drop zone waits for the local registration of the target before it takes files', async () => {
    const registered = deferred<null>();
    await openUploadTab({ ensure_target_exists: () => registered.promise });
    expect(zone().getAttribute('aria-disabled')).toBe('true');
    await act(async () => registered.resolve(null));
    expect(zone().getAttribute('aria-disabled')).toBe('false');
  });

  it('queues the picked paths into the chosen folder, then reloads the shown page of that folder 500 ms later', async () => {
    const { shell, service } = await openUploadTab({
      get_cached_folders: () => [{ id: 44, nome: 'Cerimônia', quantidade_arquivos: 12 }],
      'plugin:dialog|open': () => ['/fotos/a.jpg', '/fotos/b.png', 'C:\\fotos\\c.mov'],
      add_manual_upload_items_batch: (a) => (a.paths as string[]).length,
    });
    await waitFor(() => expect(zone().getAttribute('aria-disabled')).toBe('false'));
    fireEvent.change(screen.getByRole('combobox'), { target: { value: '44' } });
    await act(async () => void fireEvent.click(zone()));

    expect(shell.callsOf('plugin:dialog|open')[0]).toEqual({
      options: {
        multiple: true,
        directory: false,
        title: 'Selecionar arquivos para upload',
        filters: [
          { name: 'Fotos', extensions: ['jpg', 'jpeg'] },
          { name: 'Vídeos', extensions: ['mp4', 'mov'] },
        ],
      },
    });
    await waitFor(() => expect(shell.callsOf('add_manual_upload_items_batch')).toHaveLength(1));
    expect(shell.callsOf('add_manual_upload_items_batch')[0]).toEqual({
      paths: ['/fotos/a.jpg', 'C:\\fotos\\c.mov'],
      targetId: 'a1',
      folderId: 44,
      folderName: 'Cerimônia',
    });
    expect(await screen.findByRole('alert')).toHaveProperty('textContent', 'Formato não suportado: b.png');
    await waitFor(() => expect(toastsOf('success')).toContain('2 arquivo(s) adicionado(s) à fila'));
    // The gallery shows the chosen folder, and the start reads that folder's page again.
    const photoLoads = () => service.sent.filter((r) => r.url === 'albuns/a1/fotos/listar/44');
    await waitFor(() => expect(photoLoads().map((r) => r.params)).toEqual([{ page: 1, perPage: 100 }]));

    await act(async () => void vi.advanceTimersByTime(500));
    await waitFor(() => expect(photoLoads()).toHaveLength(2));
    expect(photoLoads()[1].params).toEqual({ page: 1, perPage: 100 });
    expect(toastsOf('info')).toContain('Arquivos adicionados a fila! O worker está processando em background...');
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it("a target no monitoring has synced reads its folders from the service once, for every caller, and offers them", async () => {
    const entry = { id: 71, nome: 'Cerimônia', id_pai: 0, tipo: 1, ordem: 0, quantidade_arquivos: 0, local_path: 'Cerimônia' };
    // The cache is empty until the folders read from the service are stored.
    let cached: unknown[] = [];
    const shell = targetShell({
      get_cached_folders: () => cached,
      cache_folders: () => {
        cached = [entry];
        return null;
      },
    });
    const { sent } = targetService(album(), {
      'GET albuns/a1/fotos/pastas': {
        status: 200,
        data: { data: { id: 70, nome: 'Fotos', parents: [{ id: 71, nome: 'Cerimônia', path: 'Cerimônia', parent_id: 0 }], children: [] } },
      },
    });
    const [a, b] = await Promise.all([albumService.getFotoFolders('a1'), albumService.getFotoFolders('a1')]);
    expect([a, b]).toEqual([[entry], [entry]]);
    mountTarget('/upload/album/a1?tab=upload');
    expect(await screen.findByRole('option', { name: 'Cerimônia (0 arquivo(s))' })).toBeTruthy();
    expect(sent.filter((r) => r.url === 'albuns/a1/fotos/pastas')).toHaveLength(1);
    expect(shell.callsOf('cache_folders')).toEqual([
      { targetId: 'a1', targetType: 'album', mediaType: 'photo', folders: [{ id: 71, nome: 'Cerimônia', id_pai: 0, local_path: 'Cerimônia' }] },
    ]);
  });

  it.each([
    ['true', true],
    ['false', false],
  ])('with replace-by-name %s, same-name photos of two folders warn: %s', async (setting, warns) => {
    await openUploadTab({
      get_preference: (a) => (a.key === 'upload_replace_same_name' ? setting : null),
      'plugin:dialog|open': () => ['/p/x/IMG_1.jpg', '/p/y/img_1.JPG'],
      add_manual_upload_items_batch: () => 2,
    });
    await waitFor(() => expect(zone().getAttribute('aria-disabled')).toBe('false'));
    await act(async () => void fireEvent.click(zone()));
    await waitFor(() => expect(toastsOf('success')).toContain('2 arquivo(s) adicionado(s) à fila'));
    expect(toastsOf('warning').some((m) => m.startsWith('Substituir por nome está ativo.'))).toBe(warns);
  });

  it('a refused add shows the back end text as toast and banner, and the zone comes back', async () => {
    await openUploadTab({
      'plugin:dialog|open': () => '/fotos/a.jpg',
      add_manual_upload_items_batch: () => {
        throw 'Target a1 não encontrado.';
      },
    });
    await waitFor(() => expect(zone().getAttribute('aria-disabled')).toBe('false'));
    await act(async () => void fireEvent.click(zone()));
    expect(await screen.findByRole('alert')).toHaveProperty('textContent', 'Target a1 não encontrado.');
    expect(toastsOf('error')).toContain('Target a1 não encontrado.');
    expect(zone().getAttribute('aria-disabled')).toBe('false');
  });

  it('files dropped on the window are added; while the target uploads the drop adds nothing', async () => {
    let stats = counters(0, 0, 0, 0, 0);
    const { shell } = await openUploadTab({ add_manual_upload_items_batch: () => 1, get_uploads_stats: () => stats });
    await waitFor(() => expect(shell.listening()).toContain('shell:file-drop'));
    act(() => shell.emit('shell:file-drop', { paths: ['/fotos/solta.jpg', '/fotos/nota.txt'] }));
    await waitFor(() => expect(shell.callsOf('add_manual_upload_items_batch')).toHaveLength(1));
    expect(shell.callsOf('add_manual_upload_items_batch')[0].paths).toEqual(['/fotos/solta.jpg']);

    stats = counters(3, 0, 3, 0, 0);
    await act(async () => void vi.advanceTimersByTime(2000));
    await screen.findByRole('button', { name: 'Enviando...' });
    await waitFor(() => expect(shell.listening()).not.toContain('shell:file-drop'));
    act(() => shell.emit('shell:file-drop', { paths: ['/fotos/outra.jpg'] }));
    await act(async () => {});
    expect(shell.callsOf('add_manual_upload_items_batch')).toHaveLength(1);
  });
});

describe('the action bar', () => {
  it('while uploading shows only "Cancelar" and "Enviando...", and the zone is off', async () => {
    await openUploadTab({ get_uploads_stats: () => counters(5, 1, 2, 1, 1) });
    await screen.findByRole('button', { name: 'Enviando...' });
    expect(screen.getByRole('button', { name: 'Cancelar' })).toBeTruthy();
    expect(screen.queryByRole('button', { name: /Limpar/ })).toBeNull();
    expect(zone().getAttribute('aria-disabled')).toBe('true');
  });

  // The counters answered for the target's manual uploads and for all of them.
  const byOrigin = (manual: number[], all: number[]) => (a: Record<string, unknown>) =>
    (a.params as Record<string, unknown>).manual_only === true ? manual : all;

  it.each([
    ['2 of them picked by hand', counters(2, 0, 0, 2, 0), '2 arquivo(s) selecionado(s)'],
    ['all from the monitoring', counters(0, 0, 0, 0, 0), null],
  ])('when idle offers the three clears with the counts of every upload, the box counting only files picked here: %s', async (_what, manual, box) => {
    const { shell } = await openUploadTab({ get_uploads_stats: byOrigin(manual, counters(6, 2, 0, 3, 1)) });
    expect(await screen.findByText('1 arquivo(s) falharam')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Limpar Concluídos/Falhados (4)' })).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Limpar Pendentes (2)' })).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Limpar Tudo (6)' })).toBeTruthy();
    await waitFor(() => expect(shell.callsOf('get_uploads_stats')).toContainEqual({ params: { manual_only: true, target_id: 'a1' } }));
    if (box) expect(await screen.findByText(box)).toBeTruthy();
    await act(async () => void vi.advanceTimersByTime(2000));
    expect(screen.queryByText(/selecionado\(s\)/)?.textContent ?? null).toBe(box);
  });

  it('a clear of finished uploads toasts its success only once the command succeeded', async () => {
    let fail = true;
    await openUploadTab({
      get_uploads_stats: () => counters(2, 0, 0, 2, 0),
      clear_completed_and_failed: () => {
        if (fail) throw 'database is locked';
        return 2;
      },
    });
    const clear = await screen.findByRole('button', { name: 'Limpar Concluídos/Falhados (2)' });
    await act(async () => void fireEvent.click(clear));
    expect(toastsOf('success')).toEqual([]);
    expect(toastsOf('error')).toEqual(['Erro ao limpar fila']);
    fail = false;
    await act(async () => void fireEvent.click(clear));
    expect(toastsOf('success')).toEqual(['2 item(ns) removido(s) da fila', 'Arquivos concluídos e falhados removidos']);
  });

  it('"Limpar Tudo" asks, deletes every listed item, then the whole target queue', async () => {
    const { shell } = await openUploadTab({
      get_uploads_stats: () => counters(2, 2, 0, 0, 0),
      'plugin:dialog|ask': () => true,
      get_queue_items: () => [{ id: 'u1', status: 'pending' }, { id: 'u2', status: 'failed' }],
      delete_queue_item: () => null,
      clear_target_queue: () => 0,
    });
    await act(async () => void fireEvent.click(await screen.findByRole('button', { name: 'Limpar Tudo (2)' })));
    await waitFor(() => expect(toastsOf('success')).toContain('Fila parada e limpa com sucesso'));
    expect(shell.callsOf('plugin:dialog|ask')[0]).toMatchObject({ title: 'Limpar Fila', okLabel: 'Sim, Limpar Tudo' });
    expect(shell.callsOf('delete_queue_item')).toEqual([{ id: 'u1' }, { id: 'u2' }]);
    expect(shell.callsOf('clear_target_queue')).toEqual([{ targetId: 'a1' }]);
    expect(shell.calls.map((c) => c.cmd).lastIndexOf('delete_queue_item')).toBeLessThan(
      shell.calls.map((c) => c.cmd).indexOf('clear_target_queue'),
    );
  });
});

describe('cancelling', () => {
  // Active uploads u<from>..u<to - 1> as get_queue_items answers them.
  const active = (from: number, to: number) =>
    Array.from({ length: to - from }, (_, i) => ({ id: `u${from + i}`, status: ['uploading', 'pending', 'retrying'][(from + i) % 3] }));

  /** Opens the tab on a target that is uploading; get_queue_items answers the given pages in turn. */
  async function openUploading(pages: unknown[][], extra: Parameters<typeof targetShell>[0] = {}) {
    const replies = [...pages];
    const opened = await openUploadTab({
      get_uploads_stats: () => counters(4, 2, 2, 0, 0),
      get_queue_items: () => replies.shift() ?? [],
      update_queue_item_status: () => null,
      ...extra,
    });
    return { ...opened, cancel: await screen.findByRole('button', { name: 'Cancelar' }) };
  }

  it.each([
    // The back end answers at most 100 a page, and a cancelled upload leaves the list.
    ['130 active uploads, answered 100 and then 30', [active(0, 100), active(100, 130), []], [0, 0, 0]],
    // u0 stays active after its cancel (its worker still owns it): the next page is read past it.
    ['an upload that stays active does not hold the walk up', [active(0, 100), [...active(0, 1), ...active(100, 130)], []], [0, 0, 1]],
  ])('sets every active upload of the target to cancelled: %s', async (_what, pages, offsets) => {
    const { shell, cancel } = await openUploading(pages, { 'plugin:dialog|ask': () => true });
    await act(async () => void fireEvent.click(cancel));
    await waitFor(() => expect(toastsOf('success')).toContain('Upload cancelado'));
    const updates = shell.callsOf('update_queue_item_status');
    expect(new Set(updates.map((u) => u.id))).toEqual(new Set(active(0, 130).map((r) => r.id)));
    expect(updates).toHaveLength(130);
    expect(updates[0]).toEqual({ id: 'u0', status: 'cancelled', progress: 0, error: 'Cancelado pelo usuário' });
    expect(shell.callsOf('get_queue_items')).toEqual(
      offsets.map((offset) => ({ targetId: 'a1', status: 'pending,retrying,uploading', limit: 100, offset })),
    );
  });

  it('"Cancelar" confirms, and says "Upload cancelado" only when every command succeeded', async () => {
    const answers = [false, true];
    const { shell, cancel } = await openUploading([active(0, 4), []], {
      'plugin:dialog|ask': () => answers.shift(),
      update_queue_item_status: (a) => {
        if (a.id === 'u2') throw 'database is locked';
        return null;
      },
    });
    await act(async () => void fireEvent.click(cancel));
    expect(shell.callsOf('get_queue_items')).toEqual([]);
    expect(shell.callsOf('plugin:dialog|ask')[0]).toMatchObject({
      message: 'Deseja cancelar o upload em andamento?',
      title: 'Cancelar Upload',
      okLabel: 'Sim, Cancelar',
      cancelLabel: 'Não',
    });
    await act(async () => void fireEvent.click(cancel));
    await waitFor(() => expect(toastsOf('error')).toEqual(['database is locked']));
    expect(toastsOf('success')).not.toContain('Upload cancelado');
    // every command of the page was sent, the refused one included
    expect(shell.callsOf('update_queue_item_status').map((u) => u.id)).toEqual(['u0', 'u1', 'u2', 'u3']);
  });
});

describe('the gallery card', () => {
  it('heads with the statistics totals while the header falls back to the record, one in the singular', async () => {
    await openUploadTab({}, album({ fotos: [{}, {}, {}], videos: [{}] }));
    expect(await screen.findByText('3 fotos • 1 vídeo')).toBeTruthy();
    expect(await screen.findByText('Galeria (0 fotos, 0 vídeos)')).toBeTruthy();
  });

  it('"Atualizar" reads the shown page again, whose listing counts the tabs', async () => {
    const photos = Array.from({ length: 3 }, (_, i) => ({ id: i + 1, nome: `f${i + 1}.jpg`, created_at: '2026-05-10 10:00:00' }));
    targetShell();
    const { sent } = targetService(album(), {
      'GET albuns/a1/estatisticas': { status: 200, data: { data: { total_fotos: 260, total_videos: 0 } } },
      'GET albuns/a1/fotos/listar': { status: 200, data: { data: photos, meta: { total: 250 } } },
    });
    mountTarget('/upload/album/a1?tab=upload');
    fireEvent.mouseDown(await screen.findByRole('tab', { name: 'Fotos (250)' }));
    fireEvent.click(screen.getByRole('button', { name: '3' }));
    const photoLoads = () => sent.filter((r) => r.url === 'albuns/a1/fotos/listar').map((r) => r.params);
    await waitFor(() => expect(photoLoads().at(-1)).toEqual({ page: 3, perPage: 100 }));
    const before = photoLoads().length;
    await act(async () => void fireEvent.click(screen.getByRole('button', { name: 'Atualizar' })));
    await waitFor(() => expect(toastsOf('success')).toContain('Galeria atualizada com sucesso!'));
    expect(photoLoads().slice(before)).toEqual([{ page: 3, perPage: 100 }]);
    expect(screen.getByRole('button', { name: '3' }).getAttribute('aria-current')).toBe('page');
  });
});

describe('the gallery while uploads finish', () => {
  // The service's photos of each folder grow as the monitoring sends them; the queue's 'done' count
  // rises with them, between two polls or across several.
  function growingService() {
    const stored: Record<string, number> = { root: 2, '44': 0 };
    let done = 0;
    const shell = targetShell({
      get_cached_folders: () => [{ id: 44, nome: 'Cerimônia', quantidade_arquivos: stored['44'] }],
      get_uploads_stats: () => counters(done, 0, 0, done, 0),
    });
    const listing = (folder: string) => () => ({
      status: 200,
      data: { data: Array.from({ length: Math.min(stored[folder], 100) }, (_, i) => ({ id: i + 1, nome: `${folder}-${i + 1}.jpg` })), meta: { total: stored[folder] } },
    });
    const service = targetService(album(), {
      'GET albuns/a1/estatisticas': () => ({ status: 200, data: { data: { total_fotos: stored.root + stored['44'], total_videos: 0 } } }),
      'GET albuns/a1/fotos/listar': listing('root'),
      'GET albuns/a1/fotos/listar/44': listing('44'),
    });
    const send = (folder: string, n: number) => {
      stored[folder] += n;
      done += n;
    };
    return { shell, service, send };
  }
  const heading = () => screen.getByText(/^Galeria \(/).textContent;
  const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

  it('reloads the shown folder, its count and the header when done rises, at most once per 5 s', async () => {
    const { service, send } = growingService();
    mountTarget('/upload/album/a1?tab=upload');
    await waitFor(() => expect(heading()).toBe('Galeria (2 fotos, 0 vídeos)'));
    const rootLoads = () => service.sent.filter((r) => r.url === 'albuns/a1/fotos/listar').length;
    const loadsAtStart = rootLoads();

    send('root', 9);
    await advance(2500);
    await waitFor(() => expect(heading()).toBe('Galeria (11 fotos, 0 vídeos)'));
    expect(screen.getByText('11 fotos • 0 vídeos')).toBeTruthy();
    expect(screen.getByRole('tab', { name: 'Todos (11)' })).toBeTruthy();

    // Another batch right after: held until 5 s after the last reload, then read.
    const loadsAfterFirst = rootLoads();
    send('root', 3);
    await advance(2100);
    expect(rootLoads()).toBe(loadsAfterFirst);
    await advance(3000);
    await waitFor(() => expect(heading()).toBe('Galeria (14 fotos, 0 vídeos)'));
    expect(rootLoads() - loadsAtStart).toBe(2);

    // A subfolder chosen as the destination: the gallery shows it, counted by its listing.
    fireEvent.change(screen.getByRole('combobox'), { target: { value: '44' } });
    await waitFor(() => expect(heading()).toBe('Galeria (0 fotos, 0 vídeos)'));
    send('44', 3);
    await advance(5100);
    await waitFor(() => expect(heading()).toBe('Galeria (3 fotos, 0 vídeos)'));
    expect(screen.getByText('17 fotos • 0 vídeos')).toBeTruthy();
    expect(screen.getByRole('option', { name: 'Cerimônia (3 arquivo(s))' })).toBeTruthy();
  });
});

describe('the gallery of the root', () => {
  // The folder map's rows as get_cached_folders answers them.
  const subfolder = { id: 44, nome: 'Cerimônia', quantidade_arquivos: 3, local_path: 'Cerimônia' };
  it.each([
    { map: 'holds the root folder', rows: [{ id: 9, nome: 'Casamento', quantidade_arquivos: 5, local_path: '' }, subfolder], shown: 'albuns/a1/fotos/listar/9' },
    { map: 'holds the root as " ./ "', rows: [{ id: 9, nome: 'Casamento', quantidade_arquivos: 5, local_path: ' ./ ' }, subfolder], shown: 'albuns/a1/fotos/listar/9' },
    { map: 'holds only subfolders', rows: [subfolder], shown: 'albuns/a1/fotos/listar' },
    { map: 'is empty', rows: [], shown: 'albuns/a1/fotos/listar' },
  ])('when the folder map $map, lists the root photos by $shown', async ({ rows, shown }) => {
    targetShell({ get_cached_folders: (args: { mediaType?: string }) => (args?.mediaType === 'photo' ? rows : []) });
    const { sent } = targetService(album(), {
      'GET albuns/a1/fotos/listar': { status: 200, data: { data: [{ id: 1, nome: 'raiz.jpg' }], meta: { total: 1 } } },
      'GET albuns/a1/fotos/listar/9': { status: 200, data: { data: [{ id: 2, nome: 'a.jpg' }, { id: 3, nome: 'b.jpg' }], meta: { total: 2 } } },
    });
    mountTarget('/upload/album/a1?tab=upload');
    const count = shown.endsWith('/9') ? 2 : 1;
    await waitFor(() => expect(screen.getByText(/^Galeria \(/).textContent).toBe(`Galeria (${count} foto${count === 1 ? '' : 's'}, 0 vídeos)`));
    expect(sent.filter((r) => r.url.startsWith('albuns/a1/fotos/listar')).at(-1)?.url).toBe(shown);
    // The root is the selector's default, never one of its folders.
    const options = screen.queryAllByRole('option').map((o) => o.textContent);
    expect(options.filter((o) => o?.startsWith('Casamento'))).toEqual([]);
  });
});
