import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import type { Page } from '@playwright/test';
import type { RunningApp } from './support/app';
import { expect, test } from './support/fixtures';

// The metrics page, the notification center and the settings page over the real back end:
// uploads run from a monitored folder against the fake service.

const ana = { id: 2001, nome: 'Ana Fotógrafa', email: 'ana@estudio.com.br', password: 'senha-forte-1' };
const album = { id: '7301', kind: 'album', title: 'Casamento Ana e Pedro' };

test.use({ appOptions: { seed: { users: [ana], targets: [album] } } });

async function signIn(app: RunningApp, page: Page) {
  await app.open(page);
  await page.getByLabel('Email', { exact: true }).fill(ana.email);
  await page.getByLabel('Senha', { exact: true }).fill(ana.password);
  await page.getByRole('button', { name: 'Entrar' }).click();
  await expect(page).toHaveURL(`${app.origin}/albums`);
}

/** Photos in a folder of the test, monitored for the album until they are uploaded. */
async function uploadPhotos(app: RunningApp, names: string[]) {
  const folder = path.join(app.filesDir, 'casamento');
  mkdirSync(folder, { recursive: true });
  names.forEach((name, i) => writeFileSync(path.join(folder, name), Buffer.alloc(8192 + i, 0x41)));
  const started = await app.ipc('start_monitor', {
    targetId: album.id, targetType: 'album', targetName: album.title, folderPath: folder, includeSubdirs: false,
  });
  expect(started).toMatchObject({ ok: true });
  await expect
    .poll(async () => {
      const sessions = (await app.ipc('get_upload_sessions', { limit: 20 })) as { value?: { total_files_uploaded: number }[] };
      return sessions.value?.reduce((sum, s) => sum + s.total_files_uploaded, 0) ?? 0;
    }, { timeout: 45_000 })
    .toBe(names.length);
}

async function developerMode(page: Page) {
  await page.evaluate(() =>
    localStorage.setItem('tovrel-dev-mode', JSON.stringify({ state: { isActive: true, activatedAt: new Date().toISOString() }, version: 0 })),
  );
}

test('the metrics page shows the upload session the real uploads recorded', async ({ app, page, workDir }) => {
  await signIn(app, page);
  await uploadPhotos(app, ['IMG_0001.jpg', 'IMG_0002.jpg']);

  await app.open(page, '/metrics');
  await expect(page).toHaveURL(`${app.origin}/settings`);

  await developerMode(page);
  await app.open(page, '/metrics');
  await expect(page.getByRole('heading', { name: 'Métricas de Performance' })).toBeVisible();
  const rows = page.locator('tbody tr');
  await expect(rows).toHaveCount(1);
  await expect(rows.first().locator('td').nth(2)).toHaveText('2');
  await expect(rows.first().locator('td').nth(3)).toHaveText('0');
  const target = page.getByRole('button', { name: new RegExp(album.title) });
  await expect(target).toBeVisible();
  await target.click();
  await expect(page.getByText('Velocidade Máxima')).toBeVisible();
  await page.screenshot({ path: `${workDir}/metrics.png`, fullPage: true });
});
