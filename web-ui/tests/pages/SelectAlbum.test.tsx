import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import { MemoryRouter, Route, Routes, useLocation } from 'react-router-dom';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { PENDING_CLI_FILES_KEY, PENDING_FILES_KEY } from '@/lib/pendingFiles';
import { setTransport } from '@/lib/shell';
import { createFakeShell, type FakeShell } from '../support/fakeShell';
import SelectAlbum from '@/pages/selectAlbum/SelectAlbum';
import { scriptService } from '../support/http';
import { shownToasts, toastsOf } from '../support/toasts';
import { resetApiState, resetPendingFiles } from '../support/freshPage';

vi.mock('sonner', async () => (await import('../support/toasts')).toastModule());

let shell: FakeShell;
let where = '';

function Where() {
  where = useLocation().pathname;
  return null;
}

function show(state?: unknown) {
  render(
    <MemoryRouter initialEntries={[{ pathname: '/select-album', state }]}>
      <Routes>
        <Route path="/select-album" element={<SelectAlbum />} />
        <Route path="*" element={<Where />} />
      </Routes>
    </MemoryRouter>,
  );
}

beforeEach(() => {
  resetApiState();
  resetPendingFiles();
  shownToasts.length = 0;
  where = '';
  shell = createFakeShell({
    get_token: () => 'tok-1',
    ensure_target_exists: () => null,
    add_manual_upload_items_batch: (a) => (a.paths as string[]).length,
  });
  setTransport(shell);
  scriptService({
    'GET albuns': { status: 200, data: { data: [{ id: '7301', title: 'Casamento Ana e Pedro' }] } },
    'GET events/meus-eventos': { status: 200, data: { data: [{ id: '7302', title: 'Corrida de Rua 10 km' }] } },
    'GET events/eventos-participantes': { status: 200, data: { data: [] } },
  });
});

describe('album choice', () => {
  it('queues the waiting files into the chosen album, then clears them and opens the album', async () => {
    localStorage.setItem(PENDING_CLI_FILES_KEY, JSON.stringify(['/fotos/a.jpg', '/fotos/b.jpg']));
    localStorage.setItem(PENDING_FILES_KEY, JSON.stringify({ files: ['/fotos/c.jpg'], folder_id: '12', recursive: false }));
    show();
    expect(await screen.findByText('3 arquivo(s) aguardando a escolha de um álbum ou evento')).toBeTruthy();
    fireEvent.click(await screen.findByRole('option', { name: /Casamento Ana e Pedro/ }));
    fireEvent.click(screen.getByRole('button', { name: 'Enviar para Casamento Ana e Pedro' }));

    await waitFor(() => expect(where).toBe('/upload/album/7301'));
    expect(shell.callsOf('add_manual_upload_items_batch')).toEqual([
      { paths: ['/fotos/c.jpg'], targetId: '7301', folderId: 12, folderName: null },
      { paths: ['/fotos/a.jpg', '/fotos/b.jpg'], targetId: '7301', folderId: null, folderName: null },
    ]);
    expect(toastsOf('success')).toEqual(['3 arquivo(s) adicionado(s) à fila']);
    expect(localStorage.getItem(PENDING_CLI_FILES_KEY)).toBeNull();
    expect(localStorage.getItem(PENDING_FILES_KEY)).toBeNull();
  });

  it('keeps the files when they cannot be queued', async () => {
    localStorage.setItem(PENDING_CLI_FILES_KEY, JSON.stringify(['/fotos/a.jpg']));
    shell.handle('add_manual_upload_items_batch', () => {
      throw { Validation: 'Target 7302 não encontrado.' };
    });
    show({ files: ['/fotos/a.jpg'], recursive: false, source: 'cli' });
    fireEvent.click(await screen.findByRole('option', { name: /Corrida de Rua 10 km/ }));
    fireEvent.click(screen.getByRole('button', { name: 'Enviar para Corrida de Rua 10 km' }));
    await waitFor(() => expect(toastsOf('error')).toEqual(['Target 7302 não encontrado.']));
    expect(where).toBe('');
    expect(JSON.parse(localStorage.getItem(PENDING_CLI_FILES_KEY)!)).toEqual(['/fotos/a.jpg']);
  });

  it('without waiting files offers the way back to the albums', async () => {
    show();
    fireEvent.click(await screen.findByRole('button', { name: 'Ir para os álbuns' }));
    expect(where).toBe('/albums');
  });
});
