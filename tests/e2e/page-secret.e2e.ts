import http from 'node:http';
import type { AddressInfo } from 'node:net';
import { expect, test } from './support/fixtures';
import { signIn, submitSignIn } from './support/sign-in';

// The page keeps the secret it has: a forged "#s=" address cannot lock it out, a tab left open
// across a restart says where to go, and no other page can frame the interface.

const ana = { id: 2101, nome: 'Ana Fotógrafa', email: 'ana@estudio.com.br', password: 'senha-forte-1' };

test.use({
  appOptions: { seed: { users: [ana], targets: [{ id: '7401', kind: 'album', title: 'Casamento Ana e Pedro' }] } },
});

const KEY = 'tovrel.bridge-secret';

test('a forged fragment is dropped and the page goes on signing in', async ({ app, page, context, workDir }) => {
  await app.open(page);
  await expect(page.getByRole('button', { name: 'Entrar' })).toBeVisible();
  expect(await page.evaluate((k) => localStorage.getItem(k), KEY)).toBe(app.secret);

  // Any local page can send the browser here: a link opens a new tab of the same origin.
  const forged = await context.newPage();
  await forged.goto(`${app.origin}/#s=forjado0123`);
  await expect(forged.getByRole('button', { name: 'Entrar' })).toBeVisible();
  await expect.poll(() => forged.evaluate(() => location.hash)).toBe('');
  await expect(forged.getByTestId('bridge-secret-refused')).toHaveCount(0);
  expect(await forged.evaluate((k) => localStorage.getItem(k), KEY)).toBe(app.secret);
  await forged.close();
  await page.reload();
  await submitSignIn(page, ana);
  await expect(page.getByRole('heading', { name: 'Álbuns' })).toBeVisible();
  await expect(page.getByTestId('bridge-secret-refused')).toHaveCount(0);
  await page.screenshot({ path: `${workDir}/after-forged-fragment.png` });
});

test('a tab left open across a restart says so and points to the new address', async ({ app, page, workDir }) => {
  await signIn(app, page, ana);
  await app.restart();
  await page.reload();
  const notice = page.getByRole('alertdialog');
  await expect(notice).toContainText('Esta página perdeu a ligação com o aplicativo');
  await expect(notice).toContainText('Abra o endereço novo que o aplicativo mostrou no terminal');
  await page.screenshot({ path: `${workDir}/refused-secret.png` });

  // The new printed address: the page works again, with the new secret kept.
  await app.open(page);
  await expect(page.getByTestId('bridge-secret-refused')).toHaveCount(0);
  await expect(page.getByRole('heading', { name: 'Álbuns' })).toBeVisible();
  expect(await page.evaluate((k) => localStorage.getItem(k), KEY)).toBe(app.secret);

  // A sign-out leaves no secret in the browser's kept storage; the open tab goes on, reloaded too.
  await page.getByRole('button', { name: 'Menu do usuário' }).click();
  await page.getByRole('menuitem', { name: 'Sair' }).click();
  await expect(page.getByRole('button', { name: 'Entrar' })).toBeVisible();
  expect(await page.evaluate((k) => localStorage.getItem(k), KEY)).toBeNull();
  await page.reload();
  await submitSignIn(page, ana);
  await expect(page.getByRole('heading', { name: 'Álbuns' })).toBeVisible();
});

test('a page of another local port that frames the interface shows nothing of it', async ({ app, page, workDir }) => {
  await signIn(app, page, ana);
  const framing = http.createServer((_req, res) => {
    res.setHeader('Content-Type', 'text/html; charset=utf-8');
    res.end(`<!doctype html><h1>Outra página</h1><iframe id="f" src="${app.origin}/albums" width="800" height="400"></iframe>`);
  });
  await new Promise<void>((resolve) => framing.listen(0, '127.0.0.1', resolve));
  try {
    const port = (framing.address() as AddressInfo).port;
    await page.goto(`http://127.0.0.1:${port}/`);
    await expect(page.getByRole('heading', { name: 'Outra página' })).toBeVisible();
    // The frame has had its answer once the page has loaded (a refused frame loads an error page).
    await page.waitForLoadState('load');
    const frame = page.frameLocator('#f');
    await expect(frame.locator('#root')).toHaveCount(0);
    await expect(frame.getByRole('heading', { name: 'Álbuns' })).toHaveCount(0);
    await page.screenshot({ path: `${workDir}/framed.png` });
  } finally {
    await new Promise((resolve) => framing.close(resolve));
  }
});
