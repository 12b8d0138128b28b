import { randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import type { Page } from '@playwright/test';
import type { RunningApp } from './support/app';
import { expect, test } from './support/fixtures';
import { signIn } from './support/sign-in';

// The frame, the notification toasts and the local data reset through the real program: real
// monitorings and uploads against the fake service raise the back end's own batches.

const ana = { id: 2001, nome: 'Ana Fotógrafa', email: 'ana@estudio.com.br', password: 'senha-forte-1' };
const album = { id: '7301', kind: 'album', title: 'Casamento Ana e Pedro' };

test.use({ appOptions: { seed: { users: [ana], targets: [album] } } });
// Real monitorings and uploads take their time under load.
test.describe.configure({ timeout: 180_000 });

/** Distinct photos in a folder of the test's own. */
function photos(app: RunningApp, folder: string, count: number): string {
  const dir = path.join(app.filesDir, folder);
  mkdirSync(dir, { recursive: true });
  for (let i = 1; i <= count; i++) writeFileSync(path.join(dir, `IMG_${String(i).padStart(4, '0')}.jpg`), randomBytes(20_000 + i));
  return dir;
}

const TITLES: Record<string, (n: number) => string> = {
  discovered: (n) => (n === 1 ? '1 arquivo detectado' : `${n} arquivos detectados`),
  enqueued: (n) => (n === 1 ? '1 arquivo na fila' : `${n} arquivos na fila`),
  uploading: (n) => (n === 1 ? 'Enviando 1 arquivo' : `Enviando ${n} arquivos`),
  completed: (n) => (n === 1 ? '1 arquivo enviado' : `${n} arquivos enviados`),
  error: (n) => (n === 1 ? '1 erro' : `${n} erros`),
  invalid: (n) => (n === 1 ? '1 arquivo inválido' : `${n} arquivos inválidos`),
};
/** Kinds that show no toast unless the preferences switch them on ("uploading" is, here). */
const QUIET = ['duplicate'];

/** Records the title of every toast as it appears. */
async function recordToasts(page: Page) {
  await page.addInitScript(() => {
    const seen = ((window as unknown as { __toasts: string[] }).__toasts = []);
    const known = new WeakSet<Element>();
    new MutationObserver(() => {
      for (const toast of document.querySelectorAll('[data-sonner-toast]')) {
        const title = toast.querySelector('[data-title]')?.textContent;
        if (known.has(toast) || !title) continue;
        known.add(toast);
        seen.push(title);
      }
    }).observe(document, { childList: true, subtree: true });
  });
}

async function monitor(app: RunningApp, folderPath: string) {
  const started = await app.ipc('start_monitor', {
    targetId: album.id,
    targetType: 'album',
    targetName: album.title,
    folderPath,
    includeSubdirs: false,
    verifyInServer: false,
  });
  expect(started).toEqual({ ok: true, value: album.id });
}

test('the frame: navigation, the queue badge of waiting uploads and the developer gesture', async ({ app, page, workDir }) => {
  await signIn(app, page, ana);
  const header = page.getByRole('banner');
  await expect(header.getByRole('button', { name: 'Álbuns' })).toHaveAttribute('aria-current', 'page');
  await expect(header.getByRole('button', { name: 'Menu do usuário' })).toHaveText('AF');
  await expect(header.getByText(ana.email)).toBeVisible();
  await expect(header.getByRole('button', { name: /^Fila/ })).toHaveCount(0);

  // Held uploads stay queued: the badge counts them.
  expect((await app.ipc('pause_uploads_command')).ok).toBe(true);
  await monitor(app, photos(app, 'casamento', 3));
  const queue = header.getByRole('button', { name: 'Fila 3' });
  await expect(queue).toBeVisible({ timeout: 60_000 });
  await expect(queue).toHaveText('3');

  await header.getByRole('button', { name: 'Eventos' }).click();
  await expect(header.getByRole('button', { name: 'Eventos' })).toHaveAttribute('aria-current', 'page');
  const logo = header.getByRole('button', { name: 'Início' });
  for (let i = 0; i < 7; i++) await logo.click();
  await expect(page).toHaveURL(`${app.origin}/albums`);
  await expect(header.getByRole('button', { name: 'Métricas de Performance' })).toBeVisible();
  await expect(header.getByRole('button', { name: 'Notificações' })).toBeVisible();
  await page.screenshot({ path: `${workDir}/frame.png` });

  await queue.click();
  await expect(page).toHaveURL(`${app.origin}/queues?status=pending`);
  await expect(queue).toHaveClass(/bg-brand/);

  await page.reload();
  await expect(page.getByRole('banner').getByRole('button', { name: 'Notificações' })).toBeVisible();
});

test('uploaded photos raise batches, each shown as a toast, that fill the notification history', async ({ app, page, workDir }) => {
  await recordToasts(page);
  await signIn(app, page, ana);
  expect(await app.ipc('set_notification_batch_window_secs', { batchWindowSecs: 5 })).toEqual({ ok: true, value: 5 });
  // Developer mode shows the bell with the unread count of the history; "uploading" batches are
  // switched on, so that several kinds follow each other.
  await page.evaluate(() => {
    localStorage.setItem('tovrel-dev-mode', JSON.stringify({ state: { isActive: true, activatedAt: null }, version: 0 }));
    localStorage.setItem('tovrel_notification_preferences', JSON.stringify({ uploading: true }));
  });
  await page.reload();
  await expect(page.getByRole('heading', { name: 'Álbuns' })).toBeVisible();
  await app.waitForEventStreams();

  await monitor(app, photos(app, 'cerimonia', 3));
  const toasts = page.locator('[data-sonner-toast]');
  await expect(toasts.filter({ hasText: /enviados? para Casamento Ana e Pedro/ }).first()).toBeVisible({ timeout: 90_000 });
  await page.screenshot({ path: `${workDir}/toasts.png` });

  // Every batch the back end stored shows as one toast, except the kinds switched off. Each
  // kind is delivered one window after its own first file, so the arrival order is checked
  // where the program's stamps (whole seconds) make it certain: a file is being sent before any
  // is sent.
  const stored = (await app.ipc('get_notifications', { limit: 50 })) as {
    ok: true;
    value: { type: string; data: string; created_at: string }[];
  };
  const batches = stored.value.map((n) => ({ type: n.type, count: (JSON.parse(n.data) as { count: number }).count }));
  expect(batches.map((b) => b.type)).toEqual(expect.arrayContaining(['uploading', 'completed']));
  const expected = batches.filter((b) => !QUIET.includes(b.type)).map((b) => `${TITLES[b.type](b.count)} para ${album.title}`);
  const shown = () => page.evaluate(() => (window as unknown as { __toasts: string[] }).__toasts);
  await expect.poll(async () => [...(await shown())].sort()).toEqual([...expected].sort());
  const firstOf = (type: string) => stored.value.filter((n) => n.type === type).map((n) => n.created_at).sort()[0];
  if (firstOf('uploading') < firstOf('completed')) expect((await shown())[0]).toMatch(/^Enviando/);
  // The history fetch follows the batches one window later; the bell counts the listed unread.
  const unread = stored.value.filter((n) => !QUIET.includes(n.type)).length;
  await expect(page.getByRole('button', { name: 'Notificações' })).toHaveText(unread > 9 ? '9+' : String(unread), { timeout: 30_000 });

  // All read and the page loaded again: the history is still there behind its filters.
  await page.getByRole('button', { name: 'Notificações' }).click();
  await page.getByRole('button', { name: /Marcar Todas/ }).click();
  await expect(page.getByRole('button', { name: 'Notificações' })).toHaveText('', { timeout: 15_000 });
  await page.reload();
  await expect(page.getByRole('button', { name: 'Habilitadas' })).toBeVisible();
  await expect(page.getByText('Nenhuma notificação', { exact: true })).toHaveCount(0);
  await page.getByRole('button', { name: 'Habilitadas' }).click();
  const now = (await app.ipc('get_notifications', { limit: 50 })) as { ok: true; value: unknown[] };
  await expect(page.locator('[data-notification-id]')).toHaveCount(now.value.length);
  await page.screenshot({ path: `${workDir}/notifications-all-read.png`, fullPage: true });
});

test('the local data reset deletes the user database and ends the program', async ({ app, page, workDir }) => {
  // A first sign-in creates the database; the second one's start is held until it times out.
  const database = path.join(app.appDataDir, 'users', '2001', 'tovrel.db');
  await signIn(app, page, ana);
  await expect.poll(() => existsSync(database)).toBe(true);
  await page.getByRole('button', { name: 'Menu do usuário' }).click();
  await page.getByRole('menuitem', { name: 'Sair' }).click();
  await expect(page.getByRole('button', { name: 'Entrar' })).toBeVisible();
  await page.clock.install();
  await app.open(page);
  await page.getByLabel('Email', { exact: true }).fill(ana.email);
  await page.getByLabel('Senha', { exact: true }).fill(ana.password);
  await app.hold('init_user_database');
  await page.getByRole('button', { name: 'Entrar' }).click();
  await expect.poll(async () => (await app.state()).held_calls.init_user_database).toBe(1);
  await page.clock.fastForward(90_000);
  await page.getByRole('button', { name: 'Resetar dados locais' }).click();
  await expect.poll(async () => (await app.state()).pending_dialogs.length).toBe(1);
  await app.answerDialog('ask', true);
  await expect.poll(() => page.evaluate(() => localStorage.length)).toBe(0);
  await page.screenshot({ path: `${workDir}/reset.png` });
  await page.clock.fastForward(1000);
  expect(await app.exited(20_000)).toBe(0);
  expect(existsSync(database)).toBe(false);
  expect((await app.ipc('get_token').catch(() => ({ ok: false }))).ok).toBe(false);
});
