import type { Page } from '@playwright/test';
import { expect, test } from './support/fixtures';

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
  await page.getByLabel('Email', { exact: true }).fill(ana.email);
  await page.getByLabel('Senha', { exact: true }).fill(ana.password);
  await page.getByRole('button', { name: 'Entrar' }).click();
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

