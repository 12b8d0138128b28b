import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import type { Page } from '@playwright/test';
import type { RunningApp } from './support/app';
import { expect, test } from './support/fixtures';
import { submitSignIn } from './support/sign-in';

// The album and event lists against the fake service's own paging, filters and order.

const ana = { id: 2101, nome: 'Ana Fotógrafa', email: 'ana@estudio.com.br', password: 'senha-forte-1' };
const bruno = { id: 2102, nome: 'Bruno', email: 'bruno@estudio.com.br', password: 'senha-forte-2' };

const albums = Array.from({ length: 30 }, (_, i) => ({
  id: String(8101 + i),
  kind: 'album',
  title: `Ensaio ${String(i + 1).padStart(2, '0')}`,
  owner: ana.id,
}));

test.use({
  appOptions: {
    seed: {
      users: [ana, bruno],
      targets: [
        ...albums,
        { id: '8201', kind: 'album', title: 'Formatura Compartilhada', owner: bruno.id, shared_with: [ana.id] },
        { id: '8301', kind: 'evento', title: 'Corrida de Rua 10 km', owner: ana.id },
        { id: '8302', kind: 'evento', title: 'Maratona Inscrita', owner: bruno.id, shared_with: [ana.id] },
      ],
    },
  },
});

async function signIn(page: Page) {
  await submitSignIn(page, ana);
  await expect(page.getByRole('heading', { name: 'Álbuns' })).toBeVisible();
}

type Recorded = { path: string; query: string };
const rows = (page: Page) => page.locator('tbody tr');

test('the album list pages, searches and switches tabs through the service', async ({ app, page, workDir }) => {
  await app.open(page);
  await signIn(page);
  await expect(rows(page)).toHaveCount(24);
  await expect(page.getByText('Ensaio 30')).toBeVisible();
  await page.screenshot({ path: `${workDir}/albums.png`, fullPage: true });

  await page.getByRole('button', { name: 'Próxima página' }).click();
  await expect(rows(page)).toHaveCount(6);
  await expect(page.getByText('Ensaio 01')).toBeVisible();

  // The other tab starts at page 1 with the same filters.
  await page.getByRole('tab', { name: 'Compartilhado comigo' }).click();
  await expect(rows(page)).toHaveCount(1);
  await expect(page.getByText('Formatura Compartilhada')).toBeVisible();
  await page.getByRole('tab', { name: 'Álbuns à venda' }).click();

  // The page writes the blank as "+", which the service reads back as a blank.
  await page.getByLabel('Buscar por álbum').fill('ensaio 1');
  await expect(rows(page)).toHaveCount(10);
  await page.getByLabel('Ordenar por').selectOption('titulo_asc');
  await expect(rows(page).first()).toContainText('Ensaio 10');

  const requests = (await app.control(`requests?route=${encodeURIComponent('GET /api/albuns')}`)) as Recorded[];
  const searches = requests.map((r) => new URLSearchParams(r.query)).filter((q) => q.has('search'));
  // The whole typed text costs one request, its prefixes none.
  expect(searches.map((q) => `${q.get('search')} ${q.get('order')}`)).toEqual(['ensaio 1 data_desc', 'ensaio 1 titulo_asc']);

  await page.goto(`${app.origin}/eventos`);
  await expect(page.getByText('Corrida de Rua 10 km')).toBeVisible();
  await page.getByRole('tab', { name: 'Eventos Inscritos' }).click();
  await expect(page.getByText('Maratona Inscrita')).toBeVisible();
});

test('cloning and creating an album go through the back end and the service', async ({ app, page }) => {
  await app.open(page);
  await signIn(page);
  const row = rows(page).filter({ hasText: 'Ensaio 30' });
  await row.getByRole('button', { name: 'Mais opções' }).click();
  await page.getByRole('menuitem', { name: 'Clonar Álbum' }).click();
  await expect(page.getByText('Álbum clonado com sucesso')).toBeVisible();
  await expect(page.getByText('Ensaio 30 (cópia)').first()).toBeVisible();
  // The list is loaded again and shows the clone first, the newest.
  await expect(rows(page).first()).toContainText('Ensaio 30 (cópia)');

  await page.getByRole('button', { name: 'Criar Álbum' }).click();
  await expect(page).toHaveURL(/\/upload\/album\/[^/]+$/);
});

/** The stored monitoring of one target, as the back end has it. */
async function storedStatus(app: RunningApp, targetId: string) {
  const all = (await app.ipc('get_all_monitorings', {})) as { value?: { target_id: string; status: string }[] };
  return all.value?.find((m) => m.target_id === targetId)?.status ?? 'none';
}

test('the automatic folder binds an album from the list, whose cell then pauses, resumes and stops it', async ({ app, page, workDir }) => {
  test.setTimeout(120_000);
  const folder = path.join(app.filesDir, 'Entrada');
  mkdirSync(folder, { recursive: true });
  ['IMG_0001.jpg', 'IMG_0002.jpg'].forEach((name, i) => writeFileSync(path.join(folder, name), Buffer.alloc(8192 + i, 0x41)));

  await app.open(page);
  await signIn(page);
  for (const [key, value] of [['auto_folder_enabled', 'true'], ['auto_folder_path', folder]]) {
    expect(await app.ipc('set_preference', { key, value })).toEqual({ ok: true, value: null });
  }
  await app.open(page, '/albums');

  const row = rows(page).filter({ hasText: 'Ensaio 30' });
  await row.getByRole('button', { name: 'Configurar AUTO' }).click();
  // Bound in place: the list stays, the row shows the folder and its state.
  await expect(page).toHaveURL(`${app.origin}/albums`);
  await expect(row.getByText('AtivoAUTO')).toBeVisible({ timeout: 30_000 });
  await expect(row.getByText('Entrada', { exact: true })).toHaveAttribute('title', folder);
  await expect.poll(() => storedStatus(app, '8130'), { timeout: 30_000 }).toBe('active');
  // The counts poll picks up what the scan found.
  await expect(row.getByRole('cell').nth(3)).toHaveText('2', { timeout: 45_000 });
  await page.screenshot({ path: `${workDir}/album-bound.png` });

  await row.getByRole('button', { name: 'Pausar' }).click();
  await expect(row.getByText('PausadoAUTO')).toBeVisible();
  await expect.poll(() => storedStatus(app, '8130')).toBe('paused');

  await row.getByRole('button', { name: 'Continuar' }).click();
  await expect(row.getByText('AtivoAUTO')).toBeVisible({ timeout: 30_000 });
  await expect.poll(() => storedStatus(app, '8130'), { timeout: 30_000 }).toBe('active');

  await row.getByRole('button', { name: 'Parar' }).click();
  await expect(row.getByText('ParadoAUTO')).toBeVisible();
  await expect(row.getByRole('button', { name: 'Parar' })).toHaveCount(0);
  await expect.poll(() => storedStatus(app, '8130')).toBe('stopped');
  // Other rows were left alone.
  await expect(rows(page).filter({ hasText: 'Ensaio 29' }).getByRole('button', { name: 'Configurar AUTO' })).toBeVisible();
});
