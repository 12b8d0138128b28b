import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import type { Page } from '@playwright/test';
import type { RunningApp } from './support/app';
import { expect, test } from './support/fixtures';
import { signIn } from './support/sign-in';

// The two upload settings over a monitored folder, through the real program and the fake
// service: the local duplicate check sends one of three photos of one content and shows the
// others as duplicates; replacing by name sends a photo whose name the album holds, with the
// replace flag. Set as the settings page stores them.

const ana = { id: 2601, nome: 'Ana Fotógrafa', email: 'ana@estudio.com.br', password: 'senha-forte-1' };
const album = {
  id: '9601',
  kind: 'album',
  title: 'Ensaio na Praia',
  owner: ana.id,
  media: { photo: { '': ['CAPA.jpg'] } },
};

test.use({ appOptions: { seed: { users: [ana], targets: [album] } } });
test.describe.configure({ timeout: 180_000 });

type Registration = { target_id: string; original_name: string; substituir: boolean };
const en = JSON.parse(readFileSync(path.join(__dirname, '../../web-ui/src/i18n/locales/en.json'), 'utf8')) as Record<string, string>;

const registrations = async (app: RunningApp) =>
  ((await app.control('registrations')) as Registration[]).filter((r) => r.target_id === album.id);

async function setPreference(app: RunningApp, key: string, value: string) {
  expect(await app.ipc('set_preference', { key, value })).toMatchObject({ ok: true });
}

/** Binds `folder` to the album on its page and starts the monitoring. */
async function monitor(app: RunningApp, page: Page, folder: string) {
  await app.open(page, `/upload/album/${album.id}`);
  await expect(page.getByRole('heading', { name: album.title })).toBeVisible();
  await page.getByRole('button', { name: 'Selecionar Pasta' }).click();
  await app.answerDialog('folder', folder);
  await page.getByRole('button', { name: 'Iniciar Monitoramento' }).click();
}

const card = (page: Page, label: string) => page.getByRole('button', { name: new RegExp(`^${label}`) }).locator('p').nth(1);

test('with the duplicate check on, three photos of one content send one and show the others as duplicates', async ({ app, page, workDir }) => {
  const folder = path.join(app.filesDir, 'praia');
  mkdirSync(path.join(folder, 'copias'), { recursive: true });
  for (const name of ['PRAIA_001.jpg', 'PRAIA_002.jpg', 'copias/PRAIA_001 (1).jpg']) {
    writeFileSync(path.join(folder, name), Buffer.alloc(30_000, 0x51));
  }
  await signIn(app, page, ana);
  await setPreference(app, 'upload_local_checksum_dedupe', 'true');
  // Held until the checksums are in, so that no worker claims a copy first.
  expect(await app.ipc('pause_uploads_command', {})).toMatchObject({ ok: true });
  await monitor(app, page, folder);
  await expect(card(page, 'Ignorados')).toHaveText('2', { timeout: 60_000 });

  expect(await app.ipc('resume_uploads_command', {})).toMatchObject({ ok: true });
  await expect.poll(async () => (await registrations(app)).length, { timeout: 60_000 }).toBe(1);
  await expect(card(page, 'Enviados')).toHaveText('1', { timeout: 30_000 });
  await page.getByRole('button', { name: /^Ignorados/ }).click();
  await expect(page.locator('tbody tr').filter({ hasText: 'Duplicado' })).toHaveCount(2);
  await page.screenshot({ path: `${workDir}/duplicates-pt.png`, fullPage: true });

  await page.getByRole('button', { name: /Alterar idioma/ }).click();
  await page.getByRole('menuitem', { name: 'English' }).click();
  await expect(page.locator('tbody tr').filter({ hasText: en['Duplicado'] })).toHaveCount(2);
  await page.screenshot({ path: `${workDir}/duplicates-en.png`, fullPage: true });
  // One sent: the copies were cancelled before any transfer.
  expect((await registrations(app)).length).toBe(1);
});

test('with replacing on, a photo whose name the album holds is sent with the replace flag', async ({ app, page }) => {
  const folder = path.join(app.filesDir, 'capa');
  mkdirSync(folder, { recursive: true });
  writeFileSync(path.join(folder, 'CAPA.jpg'), Buffer.alloc(25_000, 0x52));
  await signIn(app, page, ana);
  await setPreference(app, 'upload_replace_same_name', 'true');
  await monitor(app, page, folder);
  await expect.poll(async () => (await registrations(app)).map((r) => [r.original_name, r.substituir]), { timeout: 60_000 }).toEqual([
    ['CAPA.jpg', true],
  ]);
  await expect(card(page, 'Enviados')).toHaveText('1', { timeout: 30_000 });
  await expect(card(page, 'Ignorados')).toHaveText('0');
});
