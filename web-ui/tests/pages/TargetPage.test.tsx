import { act, screen, waitFor } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { getRequestedTargetTab, headerCount, normalizeAlbumQrCodeUrl, targetKindOf } from '@/pages/target/targetPage';
import { useUploadStore } from '@/store/uploadStore';
import { shownToasts } from '../support/toasts';
import { album, mountTarget, navigateTo, selectedTab, targetService, targetShell } from './targetSupport';
import { resetApiState } from '../support/freshPage';

vi.mock('sonner', async () => (await import('../support/toasts')).toastModule());

beforeEach(() => {
  resetApiState();
  shownToasts.length = 0;
  useUploadStore.setState({ currentTarget: null });
});

describe('route and tabs', () => {
  it.each([
    ['/upload/evento/981/x', 'evento'],
    ['/upload/album/7301', 'album'],
    ['/upload/album/evento-7', 'album'],
  ])('%s is of kind %s', (path, kind) => expect(targetKindOf(path)).toBe(kind));

  it.each([
    ['?tab=queue', 'queue'],
    ['?tab=logs&x=1', 'logs'],
    ['?tab=galeria', null],
    ['', null],
  ])('the query %s asks for tab %s', (search, tab) => expect(getRequestedTargetTab(search)).toBe(tab));

  it('an event opens on the tab its query names, loads its record and follows a later query', async () => {
    targetShell();
    const { sent } = targetService({ ...album({ id: 'e1', title: 'Corrida 10 km' }), kind: 'evento' });
    mountTarget('/upload/evento/e1?tab=queue');
    expect(await screen.findByRole('heading', { name: 'Corrida 10 km' })).toBeTruthy();
    expect(selectedTab()).toBe('Fila');
    expect(sent.map((r) => r.url)).toContain('events/e1');
    act(() => navigateTo('/upload/evento/e1?tab=logs'));
    await waitFor(() => expect(selectedTab()).toBe('Logs'));
  });

  it('an unknown tab opens the monitoring tab', async () => {
    targetShell();
    targetService(album());
    mountTarget('/upload/album/a1?tab=galeria');
    await screen.findByRole('heading', { name: 'Casamento Ana e Pedro' });
    expect(selectedTab()).toBe('Monitoramento');
  });
});

describe('access and registration', () => {
  // The record's own load mirrors it into the cache (as the lists do); the page adds nothing for a refused one.
  it('a refused subscription blocks the page and registers nothing more; without the flag it opens', async () => {
    const refused = album({ is_owner: false, is_admin: false, is_subscribed: false, subscription_status: 1 });
    let shell = targetShell();
    targetService(refused);
    const view = mountTarget('/upload/album/a1');
    expect(await screen.findByRole('heading', { name: 'Acesso bloqueado' })).toBeTruthy();
    expect(screen.getByText(/Recusado/)).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Voltar para Álbuns' })).toBeTruthy();
    await waitFor(() => expect(shell.callsOf('ensure_target_exists')).toHaveLength(1));
    await act(async () => {});
    expect(shell.callsOf('ensure_target_exists')).toHaveLength(1);
    expect(useUploadStore.getState().currentTarget).toBeNull();
    view.unmount();

    const { is_subscribed: _dropped, ...unknown } = refused;
    shell = targetShell();
    targetService(unknown);
    mountTarget('/upload/album/a1');
    expect(await screen.findByRole('heading', { name: 'Casamento Ana e Pedro' })).toBeTruthy();
    await waitFor(() => expect(shell.callsOf('ensure_target_exists')).toHaveLength(2));
    expect(shell.callsOf('ensure_target_exists')[1]).toEqual({
      targetId: 'a1',
      targetType: 'album',
      targetName: 'Casamento Ana e Pedro',
      slug: 'casamento-ana-pedro',
    });
    expect(useUploadStore.getState().currentTarget).toEqual({ type: 'album', id: 'a1' });
  });

  it('a record handed over by the list is used as it is; the web service is not asked for it', async () => {
    targetShell();
    const { sent } = targetService(null);
    mountTarget({ pathname: '/upload/album/a1', state: { album: album({ title: 'Da lista' }) } });
    expect(await screen.findByRole('heading', { name: 'Da lista' })).toBeTruthy();
    expect(sent.map((r) => r.url)).not.toContain('albuns/a1');
  });

  it('a record that cannot be loaded shows the not-found screen, unless the local cache knows the target', async () => {
    targetShell();
    targetService(null);
    const view = mountTarget('/upload/album/a1');
    expect(await screen.findByRole('heading', { name: 'Álbum não encontrado' })).toBeTruthy();
    view.unmount();

    targetShell({ get_target_from_cache: () => ({ id: 'a1', type: 'album', name: 'Casamento (cache)', slug: null }) });
    targetService(null);
    mountTarget('/upload/album/a1');
    expect(await screen.findByRole('heading', { name: 'Casamento (cache)' })).toBeTruthy();
    expect(screen.getAllByRole('tab')).toHaveLength(4);
  });
});

describe('header', () => {
  it.each([
    ['http://api.tovrel.com/qr/1.png', 'https://api.tovrel.com/qr/1.png'],
    ['  https://cdn.example.com/qr.png ', 'https://cdn.example.com/qr.png'],
    ['http://cdn.example.com/qr.png', null],
    ['não é endereço', null],
    ['', null],
    [null, null],
  ])('the QR code address %j becomes %j', (value, expected) => expect(normalizeAlbumQrCodeUrl(value)).toBe(expected));

  it.each([
    [0, [1, 2, 3], 3],
    [5, [1], 5],
    [undefined, undefined, 0],
  ])('a total of %j with the list %j counts %i', (total, list, expected) => expect(headerCount(total, list)).toBe(expected));

  it("reads the header's totals again once the target's uploads have finished, on any tab", async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    try {
      // Three photos of the monitoring are uploading; the service counts them once they are in.
      let queue = [3, 0, 3, 0, 0, 0, 0, 0, 0, 0];
      let stored = 1;
      targetShell({ get_uploads_stats: () => queue });
      const { sent } = targetService(album(), {
        'GET albuns/a1/estatisticas': () => ({ status: 200, data: { data: { total_fotos: stored, total_videos: 0 } } }),
      });
      mountTarget('/upload/album/a1?tab=monitoring');
      expect(await screen.findByText('1 foto • 0 vídeos')).toBeTruthy();
      const statsLoads = () => sent.filter((r) => r.url === 'albuns/a1/estatisticas').length;
      await act(() => vi.advanceTimersByTimeAsync(5000));
      expect(statsLoads()).toBe(1);

      queue = [3, 0, 0, 3, 0, 0, 0, 0, 0, 0];
      stored = 4;
      await act(() => vi.advanceTimersByTimeAsync(5000));
      expect(await screen.findByText('4 fotos • 0 vídeos')).toBeTruthy();
      await act(() => vi.advanceTimersByTimeAsync(10_000));
      expect(statsLoads()).toBe(2);
    } finally {
      vi.useRealTimers();
    }
  });

  it('falls back to the record lists when the statistics count nothing, and shows the album QR code', async () => {
    targetShell();
    targetService(album({ fotos: [{}, {}, {}], url_qrcode: 'http://api.tovrel.com/qr/a1.png' }));
    mountTarget('/upload/album/a1');
    expect(await screen.findByText('3 fotos • 0 vídeos')).toBeTruthy();
    const qr = screen.getByAltText('QR code do álbum Casamento Ana e Pedro') as HTMLImageElement;
    expect(qr.src).toBe('https://api.tovrel.com/qr/a1.png');
  });
});
