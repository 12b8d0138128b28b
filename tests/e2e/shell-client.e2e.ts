import { expect, test } from './support/fixtures';

// The interface's own shell client (web-ui/src/lib/shell), bundled into the built interface and
// running in chromium over the bridge: the kit build hands it to the page as __tovrelShell.
type Shell = typeof import('../../web-ui/src/lib/shell');
type ShellWindow = Window & {
  __tovrelShell: Shell;
  __heard: { event: string; payload: unknown }[];
  __drops: string[][];
  __unlisten: Record<string, () => void>;
};

test.use({ appOptions: { binary: 'kit' } });

test('the built interface boots and its shell client calls commands, hears events and asks dialogs', async ({ app, page }) => {
  const errors: string[] = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await app.open(page);
  await expect(page.locator('#root > *')).not.toHaveCount(0);
  await page.waitForFunction(() => 'invoke' in ((window as unknown as ShellWindow).__tovrelShell ?? {}));

  const replies = await page.evaluate(async () => {
    const { invoke } = (window as unknown as ShellWindow).__tovrelShell;
    const settle = (p: Promise<unknown>) => p.then((value) => ({ value }), (error) => ({ error }));
    return {
      paused: await settle(invoke('is_paused_command')),
      unknown: await settle(invoke('no_such_command')),
      badArgs: await settle(invoke('set_app_locale', { locale: 7 })),
    };
  });
  expect(replies.paused).toEqual({ value: false });
  // Errors reject with the raw value, not an Error.
  expect(replies.unknown).toEqual({ error: 'Command no_such_command not found' });
  expect(replies.badArgs).toEqual({
    error: 'invalid args `locale` for command `set_app_locale`: invalid type: integer `7`, expected a string',
  });

  await page.evaluate(async () => {
    const w = window as unknown as ShellWindow;
    w.__heard = [];
    w.__drops = [];
    w.__unlisten = {
      queue: await w.__tovrelShell.listen('navigate-to-queue', (e) => w.__heard.push(e)),
      disk: await w.__tovrelShell.listen('system:disk_full', (e) => w.__heard.push(e)),
      drop: await w.__tovrelShell.onFileDrop((paths) => w.__drops.push(paths)),
    };
  });
  await app.waitForEventStreams();
  await app.emit('system:disk_full', { active: true });
  await app.emit('navigate-to-queue');
  await app.drop(['/fotos/IMG_0001.JPG', '/fotos/IMG_0002.JPG']);
  await expect
    .poll(() => page.evaluate(() => (window as unknown as ShellWindow).__heard))
    .toEqual([
      { event: 'system:disk_full', payload: { active: true } },
      { event: 'navigate-to-queue', payload: null },
    ]);
  await expect
    .poll(() => page.evaluate(() => (window as unknown as ShellWindow).__drops))
    .toEqual([['/fotos/IMG_0001.JPG', '/fotos/IMG_0002.JPG']]);

  // After unlisten the page hears nothing more of that event; the other still arrives.
  await page.evaluate(() => (window as unknown as ShellWindow).__unlisten.disk());
  await app.emit('system:disk_full', { active: false });
  await app.emit('navigate-to-queue');
  await expect.poll(() => page.evaluate(() => (window as unknown as ShellWindow).__heard.length)).toBe(3);
  expect((await page.evaluate(() => (window as unknown as ShellWindow).__heard))[2].event).toBe('navigate-to-queue');

  // The shell's dialogs through the client's helpers.
  const asked = page.evaluate(() =>
    (window as unknown as ShellWindow).__tovrelShell.ask('Limpar a fila?', { title: 'Fila', kind: 'warning' }),
  );
  await expect.poll(async () => (await app.state()).pending_dialogs.map((d) => d.kind)).toEqual(['ask']);
  expect((await app.state()).pending_dialogs[0].details).toMatchObject({ message: 'Limpar a fila?', title: 'Fila' });
  await app.answerDialog('ask', false);
  expect(await asked).toBe(false);

  await app.answerDialog('open', ['/fotos/a.jpg', '/fotos/b.mp4']);
  expect(
    await page.evaluate(() => (window as unknown as ShellWindow).__tovrelShell.open({ multiple: true, title: 'Fotos' })),
  ).toEqual(['/fotos/a.jpg', '/fotos/b.mp4']);

  await page.evaluate((dir) => (window as unknown as ShellWindow).__tovrelShell.openPath(dir), app.filesDir);
  expect((await app.state()).opened.launched).toEqual([`file://${app.filesDir}`]);
  expect(errors).toEqual([]);
});
