import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { chromium } from '@playwright/test';
import { expect, test } from './support/fixtures';
import { submitSignIn } from './support/sign-in';

// The bridge's secret never lands in the browser's history: the launch address answers a page
// that hands the secret over in the tab's storage and replaces itself with "/". A profile kept on
// disk, read after a sign-in and a sign-out, holds no visited address with it.

const ana = { id: 2701, nome: 'Ana Fotógrafa', email: 'ana@estudio.com.br', password: 'senha-forte-1' };

test.use({ appOptions: { seed: { users: [ana] } } });

test('no address of the browser history holds the secret', async ({ app, workDir }, testInfo) => {
  const { launchOptions, viewport, locale, timezoneId } = testInfo.project.use;
  const profile = `${workDir}/profile`;
  const context = await chromium.launchPersistentContext(profile, {
    ...launchOptions,
    headless: true,
    viewport,
    locale,
    timezoneId,
  });
  try {
    const page = context.pages()[0] ?? (await context.newPage());
    await app.open(page);
    expect(page.url()).toBe(`${app.origin}/`);
    await submitSignIn(page, ana);
    await expect(page.getByRole('heading', { name: 'Álbuns' })).toBeVisible();
    await page.getByRole('button', { name: 'Menu do usuário' }).click();
    await page.getByRole('menuitem', { name: 'Sair' }).click();
    await expect(page.getByRole('button', { name: 'Entrar' })).toBeVisible();
    await page.screenshot({ path: `${workDir}/after-sign-out.png` });
  } finally {
    // The profile's history is written out as the browser closes.
    await context.close();
  }
  const history = `${profile}/Default/History`;
  expect(existsSync(history)).toBe(true);
  const urls = execFileSync('sqlite3', ['-readonly', history, 'SELECT url FROM urls'], { encoding: 'utf8' })
    .split('\n')
    .filter(Boolean);
  // The visits were kept: the launch address (used up) and the interface's own.
  expect(urls).toContain(app.launchAddress);
  expect(urls).toContain(`${app.origin}/`);
  for (const url of urls) {
    expect(url).not.toContain(app.secret);
    expect(url).not.toContain('#s=');
  }
});
