import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { clickSelection, galleryColumns, mergeMedia, rowsOf, type Selection, splitKeys } from '@/pages/target/media/gallery';
import { MediaGallery } from '@/pages/target/media/MediaGallery';
import { formatDuration } from '@/pages/target/media/MediaItem';
import { setTransport } from '@/lib/shell';
import { createFakeShell, type FakeShell } from '../../support/fakeShell';
import type { PhotoEntity, VideoEntity } from '@/types/target';
import { shownToasts, toastsOf } from '../../support/toasts';

vi.mock('sonner', async () => (await import('../../support/toasts')).toastModule());

// Newest first: photo n was made n minutes after midnight, videos half a minute later.
const photo = (n: number): PhotoEntity => ({ id: n, nome: `foto-${n}.jpg`, mini_url: '', created_at: `2026-05-10 00:${String(n).padStart(2, '0')}:00` });
const video = (n: number): VideoEntity => ({
  id: 500 + n,
  nome: `video-${n}.mp4`,
  thumbnail_url: null,
  duracao: 125.9,
  processing: false,
  created_at: `2026-05-10 00:${String(n).padStart(2, '0')}:30`,
});
const range = (n: number) => Array.from({ length: n }, (_, i) => i + 1);

let shell: FakeShell;
beforeEach(() => {
  shownToasts.length = 0;
  shell = createFakeShell();
  setTransport(shell);
});

function gallery(photos: PhotoEntity[], videos: VideoEntity[], extra: Partial<Parameters<typeof MediaGallery>[0]> = {}) {
  const onDeleteBatch = vi.fn(async () => {});
  render(
    <MediaGallery
      photos={photos}
      videos={videos}
      onDeletePhoto={vi.fn(async () => {})}
      onDeleteVideo={vi.fn(async () => {})}
      onDeleteBatch={onDeleteBatch}
      {...extra}
    />,
  );
  return { onDeleteBatch };
}

const tiles = () => screen.getAllByRole('option');
const selectedNames = () => tiles().filter((o) => o.getAttribute('aria-selected') === 'true').map((o) => o.getAttribute('aria-label'));

describe('gallery rules', () => {
  it('merges both kinds newest first and splits keys at the first "-"', () => {
    expect(mergeMedia([photo(1), photo(3)], [video(2)]).map((i) => i.key)).toEqual(['photo-3', 'video-502', 'photo-1']);
    expect(splitKeys(['photo-17', 'video-4', 'photo-x', 'clip-9'])).toEqual({ photoIds: [17], videoIds: [4] });
  });

  it.each([
    [125.9, '2:05'],
    [59.99, '0:59'],
    [3600, '60:00'],
  ])('a video of %s s shows %s', (seconds, text) => expect(formatDuration(seconds)).toBe(text));

  it('plain, Ctrl and Shift clicks over the shown list', () => {
    const shown = mergeMedia(range(6).map(photo), []);
    const keys = shown.map((i) => i.key);
    const none: Selection = { keys: new Set(), anchor: null };
    const plain = { ctrlKey: false, metaKey: false, shiftKey: false };
    let s = clickSelection(none, shown, keys[1], plain);
    s = clickSelection(s, shown, keys[4], { ...plain, shiftKey: true });
    expect([...s.keys].sort()).toEqual(keys.slice(1, 5).sort());
    expect(s.anchor).toBe(keys[1]);
    s = clickSelection(s, shown, keys[2], { ...plain, metaKey: true });
    expect(s.keys.has(keys[2])).toBe(false);
    expect(s.anchor).toBe(keys[2]);
    s = clickSelection(s, shown, keys[0], plain);
    expect([...s.keys]).toEqual([keys[0]]);
  });
});

describe('gallery rows', () => {
  it.each([
    [0, 1],
    [100, 1],
    [150, 1],
    [312, 2],
    [750, 4],
    [1000, 6],
    [Number.NaN, 1],
  ])('a box %d px wide holds %d tiles per row', (width, columns) => {
    expect(galleryColumns(width)).toBe(columns);
  });

  it('cuts the items into full rows and a last partial one', () => {
    expect(rowsOf([1, 2, 3, 4, 5], 2)).toEqual([[1, 2], [3, 4], [5]]);
    expect(rowsOf([], 3)).toEqual([]);
  });

  it('draws 154 photos in rows of several tiles, as many as the box holds', () => {
    const box = (size: number) =>
      function (this: HTMLElement) {
        return this.dataset.testid === 'gallery-scroll' ? size : 0;
      };
    const width = vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get').mockImplementation(box(800));
    const height = vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockImplementation(box(600));
    try {
      gallery(range(154).map(photo), []);
      const rows = screen.getAllByTestId('gallery-row');
      expect(rows.length).toBeGreaterThan(0);
      expect(within(rows[0]).getAllByRole('option')).toHaveLength(galleryColumns(800));
      expect(galleryColumns(800)).toBeGreaterThan(3);
      // rows of about 150 px in a 600 px box: a few rows drawn, not all 154 tiles
      expect(tiles().length).toBeLessThan(100);
    } finally {
      [width, height].forEach((spy) => spy.mockRestore());
    }
  });
});

describe('the keyboard', () => {
  it('picks tiles with Space and Enter, Shift extends, and deletes the batch without a pointer', async () => {
    shell.handle('plugin:dialog|ask', () => true);
    const { onDeleteBatch } = gallery(range(5).map(photo), []);
    const tile = (n: number) => screen.getByRole('option', { name: `foto-${n}.jpg` });
    expect(tiles().every((t) => t.tabIndex === 0)).toBe(true);
    tile(5).focus();
    fireEvent.keyDown(tile(5), { key: ' ' });
    fireEvent.keyDown(tile(3), { key: 'Enter' });
    expect(selectedNames()).toEqual(['foto-5.jpg', 'foto-3.jpg']);
    fireEvent.keyDown(tile(1), { key: ' ', shiftKey: true });
    expect(selectedNames()).toEqual(['foto-5.jpg', 'foto-3.jpg', 'foto-2.jpg', 'foto-1.jpg']);
    fireEvent.keyDown(tile(2), { key: 'Enter' });
    expect(selectedNames()).toEqual(['foto-5.jpg', 'foto-3.jpg', 'foto-1.jpg']);
    fireEvent.keyDown(tile(4), { key: 'a' });
    expect(selectedNames()).toHaveLength(3);
    // Enter on a focused button is its click
    await act(async () => void fireEvent.click(screen.getByRole('button', { name: 'Excluir Selecionados' })));
    expect((onDeleteBatch.mock.calls[0] as unknown as [number[], number[]])[0].sort()).toEqual([1, 3, 5]);
  });
});

describe('MediaGallery', () => {
  it('draws 120 mixed items in the scrolling area and 60 photos as a grid', () => {
    gallery(range(60).map(photo), range(60).map(video));
    expect(screen.getByTestId('gallery-scroll')).toBeTruthy();
    expect(screen.getByText('120 itens')).toBeTruthy();
    fireEvent.mouseDown(screen.getByRole('tab', { name: 'Fotos (60)' }));
    expect(screen.queryByTestId('gallery-scroll')).toBeNull();
    expect(tiles()).toHaveLength(60);
    expect(screen.getByText('60 de 60 fotos')).toBeTruthy();
  });

  it('totals of zero show the empty text even with stale items in the lists', () => {
    gallery([photo(1)], [video(1)], { totalPhotos: 0, totalVideos: 0 });
    expect(screen.getByText('Nenhuma mídia encontrada')).toBeTruthy();
    expect(screen.queryAllByRole('option')).toHaveLength(0);
  });

  it('shift-clicking the fifth item after the second selects two to five; a sub-tab change clears it', () => {
    gallery(range(8).map(photo), []);
    const names = tiles().map((o) => o.getAttribute('aria-label'));
    fireEvent.click(tiles()[1]);
    fireEvent.click(tiles()[4], { shiftKey: true });
    expect(selectedNames()).toEqual(names.slice(1, 5));
    expect(screen.getByText('4 selecionados')).toBeTruthy();
    fireEvent.mouseDown(screen.getByRole('tab', { name: 'Fotos (8)' }));
    expect(selectedNames()).toEqual([]);
  });

  it('deletes a confirmed selection in one request, counting both kinds, and keeps it on failure', async () => {
    const answers = [false, true, true];
    shell.handle('plugin:dialog|ask', () => answers.shift());
    const { onDeleteBatch } = gallery([photo(1), photo(2)], [video(3)]);
    fireEvent.click(screen.getByRole('option', { name: 'video-3.mp4' }));
    fireEvent.click(screen.getByRole('option', { name: 'foto-1.jpg' }), { ctrlKey: true });
    const remove = () => act(async () => void fireEvent.click(screen.getByRole('button', { name: 'Excluir Selecionados' })));

    await remove();
    expect(onDeleteBatch).not.toHaveBeenCalled();
    expect(shell.callsOf('plugin:dialog|ask')[0]).toMatchObject({
      message: 'Tem certeza que deseja excluir 2 itens?',
      title: 'Excluir Selecionados',
      kind: 'warning',
      okLabel: 'Sim, Excluir',
      cancelLabel: 'Cancelar',
    });

    onDeleteBatch.mockRejectedValueOnce(new Error('Falha no servidor'));
    await remove();
    expect(toastsOf('error')).toEqual(['Falha no servidor']);
    expect(selectedNames()).toHaveLength(2);

    await remove();
    expect(onDeleteBatch).toHaveBeenLastCalledWith([1], [503]);
    expect(toastsOf('success')).toEqual(['2 itens excluídos com sucesso']);
    expect(selectedNames()).toEqual([]);
  });

  it('one tile asks in the page before deleting; a failure leaves the question open', async () => {
    const onDeletePhoto = vi.fn().mockRejectedValueOnce(new Error('x')).mockResolvedValueOnce(undefined);
    gallery([photo(1)], [], { onDeletePhoto });
    fireEvent.click(within(screen.getByRole('option', { name: 'foto-1.jpg' })).getByRole('button', { name: 'Excluir' }));
    const dialog = screen.getByRole('alertdialog');
    expect(within(dialog).getByText('Tem certeza que deseja excluir esta foto? Esta ação não pode ser desfeita.')).toBeTruthy();
    await act(async () => void fireEvent.click(within(dialog).getByRole('button', { name: 'Excluir' })));
    expect(screen.getByRole('alertdialog')).toBeTruthy();
    await act(async () => void fireEvent.click(within(screen.getByRole('alertdialog')).getByRole('button', { name: 'Excluir' })));
    expect(onDeletePhoto).toHaveBeenCalledTimes(2);
    expect(screen.queryByRole('alertdialog')).toBeNull();
  });

  it('pages per kind: a paginator on a sub-tab, a note on "all"', () => {
    const onPageChangePhotos = vi.fn();
    gallery(range(3).map(photo), [], { totalPhotos: 250, totalVideos: 0, currentPhotoPage: 2, onPageChangePhotos });
    expect(screen.getByText('Fotos: página 2 de 3 (250 total)')).toBeTruthy();
    fireEvent.mouseDown(screen.getByRole('tab', { name: 'Fotos (250)' }));
    fireEvent.click(screen.getByRole('button', { name: '3' }));
    expect(onPageChangePhotos).toHaveBeenCalledWith(3);
  });
});
