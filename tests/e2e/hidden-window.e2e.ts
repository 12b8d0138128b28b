import type { Page } from '@playwright/test';
import { expect, test } from './support/fixtures';
import { signIn } from './support/sign-in';

// A hidden window polls nothing: on each page that polls, a document hidden for a minute makes
// no call to the program, and showing it again calls at once.

const ana = { id: 2001, nome: 'Ana Fotógrafa', email: 'ana@estudio.com.br', password: 'senha-forte-1' };
const casamento = { id: '7301', kind: 'album', title: 'Casamento Ana e Pedro' };

test.use({ appOptions: { seed: { users: [ana], targets: [casamento] } } });
test.describe.configure({ timeout: 180_000 });

type CallWindow = Window & { __calls: string[]; __setHidden: (hidden: boolean) => void };

// Counts the page's calls to the program, and lets the test hide the document as a hidden or
// minimised window does.
async function watchCalls(page: Page) {
  await page.addInitScript(() => {
    const w = window as unknown as CallWindow;
    w.__calls = [];
    const original = window.fetch.bind(window);
    window.fetch = (input, init) => {
      const url = typeof input === 'string' ? input : input instanceof URL ? input.href : input.url;
      if (url.endsWith('/__ipc') && typeof init?.body === 'string') w.__calls.push(JSON.parse(init.body).cmd);
      return original(input, init);
    };
    let hidden = false;
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (hidden ? 'hidden' : 'visible') });
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => hidden });
    w.__setHidden = (value) => {
      hidden = value;
      document.dispatchEvent(new Event('visibilitychange'));
    };
  });
}

const calls = (page: Page) => page.evaluate(() => [...(window as unknown as CallWindow).__calls]);

test('a hidden window calls nothing on the pages that poll, and calls at once when shown', async ({ app, page }) => {
  await watchCalls(page);
  await page.clock.install();
  await signIn(app, page, ana);
  const pages: [string, () => Promise<void>][] = [
    ['/albums', () => expect(page.getByText(casamento.title)).toBeVisible()],
    [`/upload/album/${casamento.id}`, () => expect(page.getByRole('heading', { name: casamento.title })).toBeVisible()],
    ['/queues', () => expect(page.getByRole('heading', { level: 1 })).toBeVisible()],
    ['/monitorings', () => expect(page.getByRole('heading', { level: 1 })).toBeVisible()],
  ];
  for (const [path, shown] of pages) {
    await test.step(path, async () => {
      await app.open(page, path);
      await shown();
      await page.clock.runFor(15_000);
      await page.evaluate(() => (window as unknown as CallWindow).__setHidden(true));
      await page.clock.runFor(1_000);
      const before = (await calls(page)).length;
      await page.clock.runFor(60_000);
      const whileHidden = (await calls(page)).slice(before);
      expect(whileHidden, `calls of ${path} while hidden`).toEqual([]);
      await page.evaluate(() => (window as unknown as CallWindow).__setHidden(false));
      await expect.poll(async () => (await calls(page)).length, { timeout: 5_000 }).toBeGreaterThan(before);
    });
  }
});
