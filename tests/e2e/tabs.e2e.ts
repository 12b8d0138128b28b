import { mkdirSync } from 'node:fs';
import path from 'node:path';
import type { Dialog, Page } from '@playwright/test';
import { expect, test } from './support/fixtures';
import { signIn } from './support/sign-in';

// Many tabs of one browser on the bridge: the browser gives the host six connections, so the
// tabs share one event stream, and the folder prompt a tab asks for shows in that tab alone.

type ShellWindow = Window & { __tovrelShell: typeof import('../../web-ui/src/lib/shell') };

const ana = { id: 2001, nome: 'Ana Fotógrafa', email: 'ana@estudio.com.br', password: 'senha-forte-1' };
const casamento = { id: '7301', kind: 'album', title: 'Casamento Ana e Pedro' };
const TABS = 7;

// The pages answer the dialogs (the prompt), as they do outside test mode.
test.use({
  appOptions: { binary: 'kit', seed: { users: [ana], targets: [casamento] }, env: { TOVREL_BRIDGE_PAGE_DIALOGS: '1' } },
});
test.describe.configure({ timeout: 180_000 });

/** How long one call of the page's own shell client takes, in ms. */
const callTime = (page: Page) =>
  page.evaluate(async () => {
    const started = performance.now();
    await (window as unknown as ShellWindow).__tovrelShell.invoke('is_paused_command');
    return performance.now() - started;
  });

test('seven tabs each answer a call at once and only the asking tab gets the folder prompt', async ({ app, page, workDir }) => {
  await signIn(app, page, ana);
  const tabs: Page[] = [page];
  for (let i = 1; i < TABS; i++) tabs.push(await page.context().newPage());
  const prompts: number[] = [];
  const folder = path.join(app.filesDir, 'casamento');
  mkdirSync(folder, { recursive: true });
  tabs.forEach((tab, i) =>
    tab.on('dialog', (dialog: Dialog) => {
      prompts.push(i);
      void (dialog.type() === 'prompt' ? dialog.accept(folder) : dialog.dismiss());
    }),
  );

  // The first tab stays on the album list it signed in to; the others open the album.
  for (const tab of tabs.slice(1)) {
    await app.open(tab, `/upload/album/${casamento.id}`);
    await expect(tab.getByRole('heading', { name: casamento.title })).toBeVisible();
  }
  for (const tab of tabs) {
    await tab.waitForFunction(() => 'invoke' in ((window as unknown as ShellWindow).__tovrelShell ?? {}));
  }
  // Every tab, the last one opened too, is answered at once.
  for (const [i, tab] of tabs.entries()) {
    expect(await callTime(tab), `tab ${i + 1}`).toBeLessThan(2000);
  }
  expect((await app.state()).event_streams).toBe(1);

  const asking = 4;
  await tabs[asking].getByRole('button', { name: 'Selecionar Pasta' }).click();
  await expect(tabs[asking].getByText(folder, { exact: true })).toBeVisible();
  await tabs[asking].screenshot({ path: `${workDir}/asking-tab.png` });
  expect(prompts).toEqual([asking]);
  expect((await app.state()).pending_dialogs).toEqual([]);

  // The tab holding the stream closes: another takes it over and events still reach every tab.
  await tabs[0].close();
  const rest = tabs.slice(1);
  for (const tab of rest) {
    await tab.evaluate(async () => {
      const w = window as unknown as ShellWindow & { __heard?: boolean };
      w.__heard = false;
      await w.__tovrelShell.listen('navigate-to-queue', () => void (w.__heard = true));
    });
  }
  // The new stream opens once the lock has passed on: sent until it is there.
  const heard = () => Promise.all(rest.map((tab) => tab.evaluate(() => (window as { __heard?: boolean }).__heard === true)));
  await expect
    .poll(async () => {
      await app.emit('navigate-to-queue');
      return heard();
    })
    .toEqual(Array(TABS - 1).fill(true));
  for (const tab of rest) expect(await callTime(tab)).toBeLessThan(2000);
  expect(prompts).toEqual([asking]);
});
