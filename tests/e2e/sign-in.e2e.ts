import { existsSync } from 'node:fs';
import path from 'node:path';
import type { Page } from '@playwright/test';
import { expect, test } from './support/fixtures';
import { submitSignIn } from './support/sign-in';

// Sign-in against the fake web service through the real program: the page calls the service
// itself (CORS), hands the token to the back end and opens the user's database.

const ana = { id: 2001, nome: 'Ana Fotógrafa', email: 'ana@estudio.com.br', password: 'senha-forte-1' };

test.use({
  appOptions: {
    seed: {
      users: [ana],
      targets: [
        { id: '7301', kind: 'album', title: 'Casamento Ana e Pedro' },
        { id: '7302', kind: 'evento', title: 'Corrida de Rua 10 km' },
      ],
    },
  },
});

async function signIn(page: Page, email: string, password: string) {
  await submitSignIn(page, { email, password });
}

type Recorded = { method: string; path: string; json: unknown; headers: [string, string][]; status: number };

test('the login page signs the photographer in and the back end keeps the token', async ({ app, page, workDir }) => {
  const errors: string[] = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await app.open(page);
  await expect(page.getByRole('button', { name: 'Entrar' })).toBeVisible();
  await expect(page.getByLabel('Email', { exact: true })).toBeFocused();
  await expect(page.getByText('Versão 2.6.2')).toBeVisible();
  await page.screenshot({ path: `${workDir}/login.png` });

  await signIn(page, ana.email, ana.password);
  await expect(page).toHaveURL(`${app.origin}/albums`);
  // The user's database is open behind the album route.
  await expect(page.getByRole('heading', { name: 'Álbuns' })).toBeVisible();
  expect(existsSync(path.join(app.appDataDir, 'users', '2001', 'tovrel.db'))).toBe(true);
  const token = await app.ipc('get_token');
  expect(token).toEqual({ ok: true, value: expect.stringMatching(/^2001\|/) });

  const [login] = (await app.control(`requests?route=${encodeURIComponent('POST /api/login')}`)) as Recorded[];
  expect(login.json).toEqual({ email: ana.email, password: ana.password });
  expect(login.status).toBe(200);
  expect(login.headers.map(([name]) => name.toLowerCase())).toContain('origin');
  // The cached user carries no contact data.
  const cached = JSON.parse((await page.evaluate(() => localStorage.getItem('tovrel_user'))) ?? 'null');
  expect(cached).toMatchObject({ id: 2001, nome: ana.nome });
  expect(cached).not.toHaveProperty('email');
  expect(errors).toEqual([]);
});

test('a wrong password shows the error and signs nobody out', async ({ app, page }) => {
  await app.open(page);
  await page.evaluate(() => ((window as unknown as { __same: boolean }).__same = true));
  await signIn(page, ana.email, 'senha-errada');
  await expect(page.getByRole('alert')).toHaveText('Credenciais inválidas. Verifique seu email e senha.');
  // No reload, no redirect, no token.
  expect(await page.evaluate(() => (window as unknown as { __same?: boolean }).__same)).toBe(true);
  expect(new URL(page.url()).pathname).toBe('/');
  expect((await app.ipc('get_token')).ok).toBe(false);
  await signIn(page, 'ana@estudio', ana.password);
  await expect(page.getByRole('alert')).toHaveText('Email inválido');
});

test('a token the service no longer accepts signs the photographer out', async ({ app, page }) => {
  await app.open(page);
  await signIn(page, ana.email, ana.password);
  await expect(page).toHaveURL(`${app.origin}/albums`);
  const token = (await app.ipc('get_token')) as { value: string };
  await app.control('revoke', { token: token.value });

  // The next start signs in from the cache at once; the refresh of the user meets the 401.
  await page.reload();
  await expect(page.getByRole('button', { name: 'Entrar' })).toBeVisible();
  await expect.poll(() => new URL(page.url()).pathname).toMatch(/^\/(login)?$/);
  expect((await app.ipc('get_token')).ok).toBe(false);
  expect(await page.evaluate(() => localStorage.getItem('tovrel_user'))).toBeNull();
});

test('the disk-full banner follows the back end', async ({ app, page, workDir }) => {
  // The page listens before it reads the state: once the read is out, the listener is there.
  await app.hold('get_disk_full_state');
  await app.open(page);
  await expect(page.getByRole('button', { name: 'Entrar' })).toBeVisible();
  await app.waitForEventStreams();
  await expect.poll(async () => (await app.state()).held_calls.get_disk_full_state).toBe(1);
  await app.emit('system:disk_full', { active: true });
  const banner = page.getByRole('alert').filter({ hasText: 'Disco cheio' });
  await expect(banner).toBeVisible();
  await expect(banner).toContainText('Libere espaço no disco');
  await page.screenshot({ path: `${workDir}/disk-full.png` });
  await app.release('get_disk_full_state');
  await expect.poll(async () => (await app.state()).held_calls.get_disk_full_state ?? 0).toBe(0);
  await app.emit('system:disk_full', { active: false });
  await expect(banner).toBeHidden();
});

test.describe('with the user database', () => {
  test('a database start that does not answer gives the recovery screen, and a retry opens the albums', async ({ app, page, workDir }) => {
    await page.clock.install();
    await app.hold('init_user_database');
    await app.open(page);
    await signIn(page, ana.email, ana.password);
    await expect(page.getByText('Preparando banco de dados...')).toBeVisible();
    await expect.poll(async () => (await app.state()).held_calls.init_user_database).toBe(1);
    await page.clock.fastForward(90_000);
    await expect(page.getByRole('heading', { name: 'Não foi possível preparar o banco de dados' })).toBeVisible();
    await page.getByRole('button', { name: 'Mostrar detalhes técnicos' }).click();
    await expect(page.getByText("Timeout (90s) ao chamar 'init_user_database'")).toBeVisible();
    await page.screenshot({ path: `${workDir}/recovery.png` });
    await app.release('init_user_database');
    await page.getByRole('button', { name: 'Tentar novamente' }).click();
    await expect(page.getByRole('heading', { name: 'Álbuns' })).toBeVisible();
  });

  test('a required update blocks the interface and "Sair" ends the program', async ({ app, page, workDir }) => {
    await app.control('version-info', {
      min_version: '2.7.0',
      recommended_version: '2.8.1',
      latest_version: '2.8.1',
      update_required: true,
      update_available: true,
      force_update: false,
      store_url: 'https://tovrel.com/uploader',
      release_notes: 'Envios mais rápidos\nCorreções na fila',
      feature_flags: {},
    });
    await app.open(page);
    await signIn(page, ana.email, ana.password);
    const dialog = page.getByRole('alertdialog', { name: 'Atualização Obrigatória' });
    await expect(dialog).toBeVisible();
    await expect(dialog).toContainText('Versão mínima: 2.7.0');
    await page.screenshot({ path: `${workDir}/update-required.png` });
    await page.keyboard.press('Escape');
    await page.mouse.click(5, 5);
    await expect(dialog).toBeVisible();
    await dialog.getByRole('button', { name: 'Atualizar Agora' }).click();
    await expect.poll(async () => (await app.state()).opened.launched).toEqual(['https://tovrel.com/uploader']);
    await dialog.getByRole('button', { name: 'Sair' }).click();
    expect(await app.exited()).toBe(0);
  });
});
