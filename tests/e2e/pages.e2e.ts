import { randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import type { Page } from '@playwright/test';
import type { RunningApp } from './support/app';
import { expect, test } from './support/fixtures';
import { signIn as signInAs } from './support/sign-in';

// The metrics page, the notification center and the settings page over the real back end:
// uploads run from a monitored folder against the fake service.

const ana = { id: 2001, nome: 'Ana Fotógrafa', email: 'ana@estudio.com.br', password: 'senha-forte-1' };
const album = { id: '7301', kind: 'album', title: 'Casamento Ana e Pedro' };

test.use({ appOptions: { seed: { users: [ana], targets: [album] } } });

// The album list shows once the user's database is open: a call made before it is refused.
async function signIn(app: RunningApp, page: Page) {
  await signInAs(app, page, ana);
  await expect(page).toHaveURL(`${app.origin}/albums`);
}

/** Photos written to a folder of the test. */
function writePhotos(folder: string, names: string[]) {
  mkdirSync(folder, { recursive: true });
  names.forEach((name, i) => writeFileSync(path.join(folder, name), randomBytes(8192 + i)));
}

async function uploadedCount(app: RunningApp): Promise<number> {
  const sessions = (await app.ipc('get_upload_sessions', { limit: 20 })) as { value?: { total_files_uploaded: number }[] };
  return sessions.value?.reduce((sum, s) => sum + s.total_files_uploaded, 0) ?? 0;
}

/** Photos in a folder of the test, monitored for the album until they are uploaded. */
async function uploadPhotos(app: RunningApp, names: string[]): Promise<string> {
  const folder = path.join(app.filesDir, 'casamento');
  writePhotos(folder, names);
  const started = await app.ipc('start_monitor', {
    targetId: album.id, targetType: 'album', targetName: album.title, folderPath: folder, includeSubdirs: false,
  });
  expect(started).toMatchObject({ ok: true });
  await expect.poll(() => uploadedCount(app), { timeout: 45_000 }).toBe(names.length);
  return folder;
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

test('the settings: the language at once, followed by the frame and the back end; the rest on save', async ({ app, page, workDir }) => {
  await signIn(app, page);
  await developerMode(page);
  // The start applies the stored batch window; it goes first, so that the save below is the last word.
  await app.hold('set_notification_batch_window_secs');
  await page.reload();
  await expect.poll(async () => (await app.state()).held_calls.set_notification_batch_window_secs ?? 0).toBe(1);
  await app.release('set_notification_batch_window_secs');

  const header = page.getByRole('banner');
  await header.getByRole('button', { name: 'Menu do usuário' }).click();
  await page.getByRole('menuitem', { name: 'Configurações' }).click();
  await expect(page).toHaveURL(`${app.origin}/settings`);
  await expect(page.getByText('Banco Criado')).toBeVisible();
  await expect(page.getByText('Linux', { exact: true })).toBeVisible();
  await expect(page.getByText(path.join(app.appDataDir, 'users', String(ana.id), 'tovrel.db'))).toBeVisible();

  // A window below the range is stored and applied as its lower bound.
  const windowField = page.getByLabel('Janela de agrupamento');
  await expect(windowField).toBeEnabled();
  await windowField.fill('2');
  await page.getByRole('checkbox', { name: 'Substituir fotos com mesmo nome no envio' }).click();
  await page.getByRole('button', { name: 'Salvar Configurações' }).click();
  await expect(page.getByText('Configurações salvas com sucesso!', { exact: true })).toBeVisible();
  expect(await app.ipc('get_preference', { key: 'upload_replace_same_name' })).toEqual({ ok: true, value: 'true' });
  expect(await app.ipc('get_preference', { key: 'notification_batch_window_secs' })).toEqual({ ok: true, value: '5' });
  expect(await app.ipc('get_notification_batch_window_secs')).toEqual({ ok: true, value: 5 });
  await expect(windowField).toHaveValue('5');
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.screenshot({ path: `${workDir}/settings.png`, fullPage: true });

  await page.getByLabel('Idioma do aplicativo').selectOption('en');
  await expect(header.getByRole('button', { name: 'Albums' })).toBeVisible();
  await expect(page.getByRole('heading', { name: 'Settings', exact: true })).toBeVisible();
  const localeFile = path.join(app.appDataDir, 'locale.txt');
  // The back end writes the file after the page has switched; a poll that throws ends at once.
  await expect.poll(() => (existsSync(localeFile) ? readFileSync(localeFile, 'utf8') : '')).toBe('en');
  expect(await app.ipc('get_preference', { key: 'app_locale' })).toEqual({ ok: true, value: 'en' });
  await page.screenshot({ path: `${workDir}/settings-en.png` });

  await page.reload();
  await expect(page.getByRole('banner').getByRole('button', { name: 'Albums' })).toBeVisible();
  await expect(page.getByRole('heading', { name: 'Settings', exact: true })).toBeVisible();
});

test('clearing all data from the settings deletes the user database and ends the program', async ({ app, page }) => {
  await signIn(app, page);
  await page.getByRole('banner').getByRole('button', { name: 'Menu do usuário' }).click();
  await page.getByRole('menuitem', { name: 'Configurações' }).click();
  await page.getByRole('button', { name: 'Limpar Todos os Dados' }).click();
  await expect.poll(async () => (await app.state()).pending_dialogs.length).toBe(1);
  const [dialog] = (await app.state()).pending_dialogs;
  expect(dialog.details).toMatchObject({ title: 'Limpar Todos os Dados' });
  expect(JSON.stringify(dialog.details)).toContain('Esta ação é IRREVERSÍVEL!');
  await app.answerDialog('ask', true);
  await expect(page.getByText('Limpando dados... O aplicativo será encerrado.')).toBeVisible();
  expect(await app.exited(20_000)).toBe(0);
  expect(existsSync(path.join(app.appDataDir, 'users', String(ana.id), 'tovrel.db'))).toBe(false);
});

interface StoredNotification {
  id: string;
  type: string;
  data: string;
}

test.describe('the notification centre', () => {
  test.use({ permissions: ['clipboard-read', 'clipboard-write'] });
  test.describe.configure({ timeout: 180_000 });

  test('lists and searches the notifications real uploads produced', async ({ app, page, workDir }) => {
    await signIn(app, page);
    // The album list shows once the user's database is open.
    await expect(page.getByRole('heading', { name: 'Álbuns' })).toBeVisible();
    expect(await app.ipc('set_preference', { key: 'notification_batch_window_secs', value: '5' })).toEqual({ ok: true, value: null });
    await developerMode(page);
    await page.reload();
    await expect.poll(async () => (await app.ipc('get_notification_batch_window_secs')).value ?? 0).toBe(5);

    // Two waves, so that a search can tell them apart.
    const stored = async () => ((await app.ipc('get_notifications', { limit: 100 })) as { value: StoredNotification[] }).value;
    const sentCount = async () =>
      (await stored()).filter((n) => n.type === 'completed').reduce((sum, n) => sum + (JSON.parse(n.data) as { count: number }).count, 0);
    const folder = await uploadPhotos(app, ['IMG_0001.jpg', 'IMG_0002.jpg']);
    // The first wave's batch is closed before the second begins.
    await expect.poll(sentCount, { timeout: 30_000 }).toBe(2);
    writePhotos(folder, ['retrato-noiva.jpg']);
    await expect.poll(sentCount, { timeout: 60_000 }).toBe(3);

    await page.getByRole('banner').getByRole('button', { name: 'Notificações' }).click();
    await expect(page).toHaveURL(`${app.origin}/notifications`);
    // The kinds switched off by default ("uploading", "duplicate") stay out of the list.
    const listed = (await stored()).filter((n) => !['uploading', 'duplicate'].includes(n.type));
    const rows = page.locator('li[data-notification-id]');
    await expect(rows).toHaveCount(listed.length, { timeout: 30_000 });
    await expect(page.getByText(`${listed.length} de ${listed.length} exibidas`)).toBeVisible();
    const sent = rows.filter({ hasText: /enviados? para Casamento Ana e Pedro/ });
    await expect(sent.first()).toBeVisible();
    await expect(sent.first().getByText('Concluído', { exact: true })).toBeVisible();
    await expect(page.getByRole('button', { name: /^Concluídos \(\d+\)$/ })).toHaveText(
      `Concluídos (${listed.filter((n) => n.type === 'completed').length})`,
    );
    await page.screenshot({ path: `${workDir}/notifications.png`, fullPage: true });

    // The full-text search finds the second wave only.
    const search = page.getByPlaceholder('Buscar por título, mensagem, arquivo ou álbum/evento... (FTS5)');
    await search.fill('retrato');
    const found = page.getByText(/^\d+ resultado\(s\) encontrado\(s\) \(busca FTS5\)$/);
    await expect(found).toBeVisible();
    const hits = await rows.count();
    expect(hits).toBeGreaterThan(0);
    await expect(found).toHaveText(`${hits} resultado(s) encontrado(s) (busca FTS5)`);
    await expect(rows.filter({ hasText: 'retrato-noiva.jpg' })).toHaveCount(hits);
    await expect(rows.filter({ hasText: 'IMG_0001.jpg' })).toHaveCount(0);

    // A hyphen is no full-text syntax: the text is matched on the listed notifications instead
    // (the search above also found the kinds the list leaves out).
    await search.fill('retrato-noiva');
    await expect(found).toHaveCount(0);
    const second = listed.filter((n) => n.data.includes('retrato-noiva.jpg')).length;
    expect(second).toBeGreaterThan(0);
    await expect(rows).toHaveCount(second);
    await expect(rows.filter({ hasText: 'retrato-noiva.jpg' })).toHaveCount(second);
    await expect(page.locator('[data-sonner-toast][data-type="error"]')).toHaveCount(0);

    // The copy button puts the stored message on the clipboard.
    const first = rows.first();
    const id = await first.getAttribute('data-notification-id');
    const message = (JSON.parse((await stored()).find((n) => n.id === id)!.data) as { message: string }).message;
    await first.getByRole('button', { name: 'Copiar mensagem' }).click();
    await expect(page.getByText('Copiado!')).toBeVisible();
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(message);

    await search.fill('');
    await expect(rows).toHaveCount(listed.length);
    await page.getByRole('button', { name: 'Agrupar' }).click();
    const group = page.locator('button[aria-expanded]', { hasText: album.title });
    await group.click();
    await expect(group).toHaveAttribute('aria-expanded', 'true');
    await sent.first().click();
    await expect(page.getByRole('dialog').getByText('Upload Concluído')).toBeVisible();
    await page.screenshot({ path: `${workDir}/notification-details.png` });
  });
});
