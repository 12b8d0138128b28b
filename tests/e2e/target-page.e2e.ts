import { randomBytes } from 'node:crypto';
import { closeSync, mkdirSync, openSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import type { Page } from '@playwright/test';
import type { RunningApp } from './support/app';
import { expect, test } from './support/fixtures';
import { signIn } from './support/sign-in';

// The target page through the real program and the fake service: a folder bound and watched,
// files added by hand, a cancel while transfers wait, and the gallery of remote media.

const ana = { id: 2001, nome: 'Ana Fotógrafa', email: 'ana@estudio.com.br', password: 'senha-forte-1' };
const casamento = { id: '7301', kind: 'album', title: 'Casamento Ana e Pedro' };
const praia = {
  id: '7305',
  kind: 'album',
  title: 'Ensaio na Praia',
  media: { photo: { '': ['praia-por-do-sol.jpg', 'praia-pier.jpg', 'praia-dunas.jpg'] } },
};

test.use({ appOptions: { seed: { users: [ana], targets: [casamento, praia] } } });
// Real scans and uploads take their time under load.
test.describe.configure({ timeout: 180_000 });

const STORAGE_PUT = 'PUT /storage/*';

/** Distinct photos of the given names in a folder of the test's own; answers their paths. */
function writePhotos(dir: string, names: string[]): string[] {
  mkdirSync(dir, { recursive: true });
  return names.map((name, i) => {
    const file = path.join(dir, name);
    writeFileSync(file, randomBytes(24_000 + i));
    return file;
  });
}

type Registration = { target_id: string; original_name: string };
type Request = { path: string; body?: string };

const registrations = async (app: RunningApp, targetId: string) =>
  ((await app.control('registrations')) as Registration[]).filter((r) => r.target_id === targetId).map((r) => r.original_name).sort();
const requests = async (app: RunningApp, route: string) =>
  (await app.control(`requests?route=${encodeURIComponent(route)}`)) as Request[];
const holdTransfers = (app: RunningApp) => app.control('faults', { route: STORAGE_PUT, gate: 'transfers', always: true });
const releaseTransfers = (app: RunningApp) => app.control('gates/transfers/release', {});

async function openTarget(app: RunningApp, page: Page, id: string, title: string, tab = '') {
  await app.open(page, `/upload/album/${id}${tab ? `?tab=${tab}` : ''}`);
  await expect(page.getByRole('heading', { name: title })).toBeVisible();
}

/** The drop zone once the target is registered with the back end. */
async function readyDropZone(page: Page) {
  const zone = page.getByRole('button', { name: 'Arraste fotos e vídeos aqui' });
  await expect(zone).toHaveAttribute('aria-disabled', 'false');
  return zone;
}

test('a bound folder is watched and sent while the page follows its counters', async ({ app, page, workDir }) => {
  const folder = path.join(app.filesDir, 'casamento');
  writePhotos(folder, ['cerimonia-001.jpg', 'cerimonia-002.jpg', 'cerimonia-003.jpg']);
  await holdTransfers(app);
  await signIn(app, page, ana);
  await openTarget(app, page, casamento.id, casamento.title);

  await page.getByRole('button', { name: 'Selecionar Pasta' }).click();
  await app.answerDialog('folder', folder);
  await expect(page.getByText(folder, { exact: true })).toBeVisible();
  await page.getByRole('button', { name: 'Iniciar Monitoramento' }).click();
  await expect(page.getByRole('button', { name: 'Pausar' })).toBeVisible({ timeout: 30_000 });

  // A counter card: its label, then its value.
  const count = (label: string) => page.getByRole('button', { name: new RegExp(`^${label}`) }).locator('p').nth(1);
  await expect(count('Descobertos')).toHaveText('3', { timeout: 30_000 });
  await expect.poll(async () => (await requests(app, STORAGE_PUT)).length, { timeout: 30_000 }).toBeGreaterThan(0);
  await expect(count('Fila / Enviando')).not.toHaveText('0', { timeout: 15_000 });
  await expect(page.getByText('cerimonia-002.jpg')).toBeVisible();
  await page.screenshot({ path: `${workDir}/monitoring-mid-upload.png`, fullPage: true });

  await page.getByRole('tab', { name: 'Upload Manual' }).click();
  await expect(page.getByRole('button', { name: 'Enviando...' })).toBeVisible({ timeout: 15_000 });
  await expect(page.getByRole('button', { name: 'Arraste fotos e vídeos aqui' })).toHaveAttribute('aria-disabled', 'true');
  await page.screenshot({ path: `${workDir}/upload-tab-mid-upload.png`, fullPage: true });

  await releaseTransfers(app);
  await expect.poll(() => registrations(app, casamento.id), { timeout: 60_000 }).toEqual([
    'cerimonia-001.jpg',
    'cerimonia-002.jpg',
    'cerimonia-003.jpg',
  ]);
  await page.getByRole('tab', { name: 'Monitoramento' }).click();
  await expect(count('Enviados')).toHaveText('3', { timeout: 30_000 });

  // A photo that lands in the folder while it is watched is found, listed and sent.
  writePhotos(folder, ['festa-001.jpg']);
  await expect(page.getByText('festa-001.jpg')).toBeVisible({ timeout: 30_000 });
  await expect.poll(() => registrations(app, casamento.id), { timeout: 60_000 }).toContain('festa-001.jpg');
  await expect(count('Enviados')).toHaveText('4', { timeout: 30_000 });
  const queued = (await app.ipc('get_queue_items', { targetId: casamento.id })) as { value: { status: string }[] };
  expect(queued.value.map((i) => i.status)).toEqual(['done', 'done', 'done', 'done']);
  await page.screenshot({ path: `${workDir}/monitoring-done.png`, fullPage: true });
});

test('a watch stopped on the monitorings page shows stopped on the album page reached without a reload', async ({ app, page, workDir }) => {
  const folder = path.join(app.filesDir, 'parado');
  writePhotos(folder, ['retrato-001.jpg']);
  await signIn(app, page, ana);
  await openTarget(app, page, casamento.id, casamento.title);
  await page.getByRole('button', { name: 'Selecionar Pasta' }).click();
  await app.answerDialog('folder', folder);
  await page.getByRole('button', { name: 'Iniciar Monitoramento' }).click();
  await expect(page.getByRole('button', { name: 'Pausar' })).toBeVisible({ timeout: 30_000 });

  await page.getByRole('button', { name: 'Menu do usuário' }).click();
  await page.getByRole('menuitem', { name: 'Monitoramentos' }).click();
  await page.getByRole('button', { name: 'Parar monitoramento' }).click();
  await expect(page.getByText('⚪ Parado')).toBeVisible();

  await page.goBack();
  await expect(page.getByRole('heading', { name: casamento.title })).toBeVisible();
  await expect(page.getByRole('button', { name: 'Iniciar Monitoramento' })).toBeVisible();
  await expect(page.getByRole('button', { name: 'Pausar' })).toHaveCount(0);
  await expect(page.getByRole('button', { name: 'Parar' })).toHaveCount(0);
  await expect(page.getByRole('checkbox')).toBeEnabled();
  await page.screenshot({ path: `${workDir}/album-after-stop.png`, fullPage: true });
  expect((await app.ipc('get_active_monitors')) as { value: unknown[] }).toMatchObject({ ok: true, value: [] });
});

test('files picked by hand are queued and sent, and the gallery deletes a selection', async ({ app, page, workDir }) => {
  const picked = writePhotos(path.join(app.filesDir, 'escolhidas'), ['praia-mar-01.jpg', 'praia-mar-02.jpg']);
  await signIn(app, page, ana);
  await openTarget(app, page, praia.id, praia.title, 'upload');
  await expect(page.getByText('Galeria (3 fotos, 0 vídeos)')).toBeVisible();

  await (await readyDropZone(page)).click();
  await app.answerDialog('open', [...picked, path.join(app.filesDir, 'notas.txt')]);
  await expect(page.getByText('2 arquivo(s) adicionado(s) à fila')).toBeVisible();
  await expect(page.getByRole('alert')).toHaveText('Formato não suportado: notas.txt');
  const dialog = (await app.state()).dialogs.find((d) => d.kind === 'open');
  expect(dialog?.details).toMatchObject({
    multiple: true,
    directory: false,
    title: 'Selecionar arquivos para upload',
    filters: [
      { name: 'Fotos', extensions: ['jpg', 'jpeg'] },
      { name: 'Vídeos', extensions: ['mp4', 'mov'] },
    ],
  });
  await expect.poll(() => registrations(app, praia.id), { timeout: 60_000 }).toEqual(['praia-mar-01.jpg', 'praia-mar-02.jpg']);

  await page.getByRole('button', { name: 'Atualizar' }).click();
  await expect(page.getByText('Galeria atualizada com sucesso!')).toBeVisible();
  await expect(page.getByRole('listbox').getByRole('option')).toHaveCount(5);
  await page.getByRole('option', { name: 'praia-pier.jpg' }).click();
  await page.getByRole('option', { name: 'praia-dunas.jpg' }).click({ modifiers: ['Control'] });
  await expect(page.getByText('2 selecionados')).toBeVisible();
  await page.screenshot({ path: `${workDir}/gallery-selection.png`, fullPage: true });
  await page.getByRole('button', { name: 'Excluir Selecionados' }).click();
  await app.answerDialog('ask', true);
  await expect(page.getByText('2 itens excluídos com sucesso')).toBeVisible();
  await expect(page.getByRole('listbox').getByRole('option')).toHaveCount(3);

  const deletes = await requests(app, `POST /api/albuns/${praia.id}/midias/excluir`);
  expect(deletes).toHaveLength(1);
  expect(Object.keys(JSON.parse(deletes[0].body ?? '{}'))).toEqual(['fotos']);
  await page.reload();
  await expect(page.getByRole('heading', { name: praia.title })).toBeVisible();
  await page.getByRole('tab', { name: 'Upload Manual' }).click();
  await expect(page.getByRole('listbox').getByRole('option')).toHaveCount(3);
  await expect(page.getByRole('option', { name: 'praia-pier.jpg' })).toHaveCount(0);
});

test('after "Cancelar" answered, no cancelled file is registered', async ({ app, page }) => {
  const picked = writePhotos(path.join(app.filesDir, 'lote'), ['lote-01.jpg', 'lote-02.jpg', 'lote-03.jpg', 'lote-04.jpg']);
  await holdTransfers(app);
  await signIn(app, page, ana);
  await openTarget(app, page, casamento.id, casamento.title, 'upload');
  await (await readyDropZone(page)).click();
  await app.answerDialog('open', picked);
  await expect(page.getByText('4 arquivo(s) adicionado(s) à fila')).toBeVisible();
  await expect.poll(async () => (await requests(app, STORAGE_PUT)).length, { timeout: 30_000 }).toBeGreaterThan(0);

  await page.getByRole('button', { name: 'Cancelar' }).click({ timeout: 15_000 });
  await app.answerDialog('ask', true);
  await expect(page.getByText('Upload cancelado')).toBeVisible();
  const queued = (await app.ipc('get_queue_items', { targetId: casamento.id })) as { value: { status: string }[] };
  expect(queued.value.map((i) => i.status)).toEqual(['cancelled', 'cancelled', 'cancelled', 'cancelled']);

  // The held transfers end now; each worker finds its row cancelled before it registers.
  await releaseTransfers(app);
  const abandoned = () => (app.log().match(/\[Worker\] Upload abandonado/g) ?? []).length;
  await expect
    .poll(async () => abandoned() >= (await requests(app, STORAGE_PUT)).length, { timeout: 60_000 })
    .toBe(true);
  expect(await registrations(app, casamento.id)).toEqual([]);
  await expect(page.getByRole('button', { name: 'Enviando...' })).toHaveCount(0, { timeout: 15_000 });
});

test('a stop on the target page while files wait for their writers sends none of them', async ({ app, page, workDir }) => {
  // Held open for writing, the files wait for readiness after the scan; a second album's files
  // wait likewise and show when the readiness reads have run once the writers are gone.
  const stopped = writePhotos(path.join(app.filesDir, 'parado'), ['espera-01.jpg', 'espera-02.jpg', 'espera-03.jpg']);
  const watched = writePhotos(path.join(app.filesDir, 'praia'), ['mar-01.jpg', 'mar-02.jpg']);
  const writers = [...stopped, ...watched].map((file) => openSync(file, 'r+'));
  try {
    await signIn(app, page, ana);
    for (const [target, folder] of [
      [praia, path.dirname(watched[0])],
      [casamento, path.dirname(stopped[0])],
    ] as const) {
      await openTarget(app, page, target.id, target.title);
      await page.getByRole('button', { name: 'Selecionar Pasta' }).click();
      await app.answerDialog('folder', folder);
      await page.getByRole('button', { name: 'Iniciar Monitoramento' }).click();
      await expect(page.getByRole('button', { name: 'Pausar' })).toBeVisible({ timeout: 30_000 });
    }
    expect(await app.ipc('get_queue_items', { targetId: casamento.id })).toMatchObject({ value: [] });

    await page.getByRole('button', { name: 'Parar' }).click();
    await expect(page.getByText(`Monitoramento parado: ${casamento.title}`)).toBeVisible();
    await page.screenshot({ path: `${workDir}/monitoring-stopped-while-waiting.png`, fullPage: true });
  } finally {
    for (const fd of writers) closeSync(fd);
  }
  await expect.poll(() => registrations(app, praia.id), { timeout: 60_000 }).toEqual(['mar-01.jpg', 'mar-02.jpg']);
  expect(await registrations(app, casamento.id)).toEqual([]);
  expect(await app.ipc('get_queue_items', { targetId: casamento.id })).toMatchObject({ value: [] });
  expect(await app.ipc('get_active_monitors', {})).toMatchObject({ value: [praia.id] });
});

test.describe('against the demo seed', () => {
  const demoSeed = JSON.parse(readFileSync(path.join(__dirname, '../../tools/fake-service/demo-seed.json'), 'utf8')) as {
    users: { email: string; password: string }[];
  };
  test.use({ appOptions: { seed: demoSeed } });

  test('the gallery shows the album photos, and a new upload after a refresh', async ({ app, page, workDir }) => {
    const album = { id: '5102', title: 'Ensaio de família - Praia' };
    await signIn(app, page, demoSeed.users[0]);
    await openTarget(app, page, album.id, album.title, 'upload');
    const thumbnails = page.getByRole('listbox').getByRole('option');
    await expect(thumbnails.first()).toBeVisible();
    // The seed keeps its media where the listing reads it: the heading counts what is shown.
    await expect(thumbnails).toHaveCount(2);
    const before = await thumbnails.count();
    await expect(page.getByRole('heading', { name: `Galeria (${before} fotos, 0 vídeos)` })).toBeVisible();

    const picked = writePhotos(path.join(app.filesDir, 'praia'), ['familia-areia-01.jpg']);
    await (await readyDropZone(page)).click();
    await app.answerDialog('open', picked);
    await expect.poll(() => registrations(app, album.id), { timeout: 60_000 }).toEqual(['familia-areia-01.jpg']);
    await page.getByRole('button', { name: 'Atualizar' }).click();
    await expect(thumbnails).toHaveCount(before + 1);
    await expect(page.getByRole('option', { name: 'familia-areia-01.jpg' })).toBeVisible();
    await expect(page.getByRole('heading', { name: `Galeria (${before + 1} fotos, 0 vídeos)` })).toBeVisible();
    // The header counts the new photo too, and the bar the one file picked here, sent.
    await expect(page.getByText(`${before + 1} fotos • 0 vídeos`)).toBeVisible();
    await expect(page.getByText('1 arquivo(s) selecionado(s)')).toBeVisible();
    await expect(page.getByText('Todos os uploads concluídos!')).toBeVisible();
    await page.screenshot({ path: `${workDir}/gallery-demo.png`, fullPage: true });
  });
});

test('the gallery follows a monitored batch while its tab is open, for the root and a subfolder', async ({ app, page, workDir }) => {
  const folder = path.join(app.filesDir, 'praia-monitorada');
  writePhotos(folder, ['mar-001.jpg', 'mar-002.jpg', 'mar-003.jpg', 'mar-004.jpg']);
  writePhotos(path.join(folder, 'Festa'), ['festa-001.jpg', 'festa-002.jpg', 'festa-003.jpg']);
  await holdTransfers(app);
  await signIn(app, page, ana);
  await openTarget(app, page, praia.id, praia.title);
  await page.getByRole('button', { name: 'Selecionar Pasta' }).click();
  await app.answerDialog('folder', folder);
  await page.getByRole('button', { name: 'Iniciar Monitoramento' }).click();
  await expect(page.getByRole('button', { name: 'Pausar' })).toBeVisible({ timeout: 30_000 });

  // The gallery is open before anything is sent; then the batch goes through.
  await page.getByRole('tab', { name: 'Upload Manual' }).click();
  await expect(page.getByRole('heading', { name: 'Galeria (3 fotos, 0 vídeos)' })).toBeVisible();
  await releaseTransfers(app);
  await expect.poll(async () => (await registrations(app, praia.id)).length, { timeout: 90_000 }).toBe(7);
  // Within the 5 s the page allows itself after the last rise of its counts.
  await expect(page.getByRole('heading', { name: 'Galeria (7 fotos, 0 vídeos)' })).toBeVisible({ timeout: 15_000 });
  await expect(page.getByText('10 fotos • 0 vídeos')).toBeVisible();
  await expect(page.getByRole('tab', { name: 'Todos (7)' })).toBeVisible();
  await page.screenshot({ path: `${workDir}/gallery-after-monitored-batch.png`, fullPage: true });

  // The subfolder chosen as destination: its own photos, counted by its listing.
  const select = page.getByRole('combobox');
  const festa = await select.locator('option', { hasText: /^Festa/ }).getAttribute('value');
  expect(festa).not.toBeNull();
  await select.selectOption(festa!);
  await expect(page.getByRole('heading', { name: 'Galeria (3 fotos, 0 vídeos)' })).toBeVisible({ timeout: 15_000 });
  await expect(page.getByText('festa-002.jpg')).toBeVisible();
  await page.screenshot({ path: `${workDir}/gallery-subfolder.png`, fullPage: true });
});
