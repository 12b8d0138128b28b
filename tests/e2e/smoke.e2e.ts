import { expect, test } from './support/fixtures';

// The shell itself, through the bridge, with the test page in place of the interface: the page
// reaches the back end through the page's own minimal client.
type FixtureWindow = Window & {
  __tovrelFixture: {
    invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
    events: { event: string; payload: unknown }[];
  };
};

test.describe('bridge with the test page', () => {
  test.use({ appOptions: { binary: 'fixture' } });

  test('the page loads, commands round-trip and events arrive over the stream', async ({ app, page, workDir }) => {
    await app.open(page);
    await expect(page.locator('h1')).toHaveText('Tovrel Uploader');
    await expect(page.locator('html')).toHaveAttribute('data-listening', 'true');
    // The launch code does not stay in the address bar.
    expect(page.url()).toBe(`${app.origin}/`);
    await expect(page.locator('.api-base')).toHaveText(app.service.apiUrl);

    const replies = await page.evaluate(async () => {
      const { invoke } = (window as unknown as FixtureWindow).__tovrelFixture;
      const settle = (p: Promise<unknown>) => p.then((value) => ({ value }), (error) => ({ error }));
      return {
        paused: await settle(invoke('is_paused_command')),
        unknown: await settle(invoke('no_such_command')),
        badArgs: await settle(invoke('plugin:event|listen', { event: 7 })),
        refused: await settle(invoke('plugin:shell|execute', { program: 'sh' })),
      };
    });
    expect(replies.paused).toEqual({ value: false });
    expect(replies.unknown).toEqual({ error: 'Command no_such_command not found' });
    expect(replies.badArgs).toEqual({
      error: 'invalid args `event` for command `plugin:event|listen`: invalid type: integer `7`, expected a string',
    });
    expect(replies.refused).toEqual({ error: 'plugin:shell|execute not allowed by ACL' });

    await app.waitForEventStreams();
    await app.emit('system:disk_full', { active: true, free_bytes: 1024 });
    await app.emit('cli-args-received', ['/fotos/a.jpg']);
    await app.emit('navigate-to-queue');
    await app.drop(['/fotos/IMG_0001.JPG']);
    await expect(page.locator('#events li')).toHaveText([
      'system:disk_full: {"active":true,"free_bytes":1024}',
      'cli-args-received: ["/fotos/a.jpg"]',
      'navigate-to-queue: null',
      'shell:file-drop: {"paths":["/fotos/IMG_0001.JPG"]}',
    ]);
    await page.screenshot({ path: `${workDir}/page.png` });
  });

  test('requests without the secret are refused', async ({ app, browser }) => {
    // Another browser profile: the interface's files load, but it holds no secret to call with.
    const stranger = await browser.newContext();
    const page = await stranger.newPage();
    const response = await page.goto(`${app.origin}/`);
    expect(response?.status()).toBe(200);
    const answer = await page.evaluate(async () =>
      (window as unknown as FixtureWindow).__tovrelFixture.invoke('is_paused_command').then(
        (value) => ({ value }),
        (error) => ({ error }),
      ),
    );
    expect(answer).toEqual({ error: 'Resposta inválida do aplicativo' });

    for (const [method, route] of [
      ['GET', '/__events'],
      ['POST', '/__ipc'],
      ['POST', '/__dialog'],
      ['GET', '/__test/state'],
    ]) {
      const refused = await fetch(app.origin + route, {
        method,
        headers: { 'X-Tovrel-Bridge': 'not-the-secret' },
        body: method === 'POST' ? JSON.stringify({ cmd: 'exit_app', args: {} }) : undefined,
      });
      expect(refused.status, `${method} ${route}`).toBe(403);
    }
    // A page of another origin cannot call in, even carrying the secret.
    const foreign = await fetch(`${app.origin}/__ipc`, {
      method: 'POST',
      headers: { 'X-Tovrel-Bridge': app.secret, Origin: 'http://127.0.0.1:1', 'Content-Type': 'application/json' },
      body: JSON.stringify({ cmd: 'is_paused_command', args: {} }),
    });
    expect(foreign.status).toBe(403);
    expect(foreign.headers.get('access-control-allow-origin')).toBeNull();
    await stranger.close();

    // The launch address works once; the program is still running after all this.
    const mine = await browser.newContext();
    const first = await mine.newPage();
    await app.open(first);
    await expect(first.locator('h1')).toHaveText('Tovrel Uploader');
    await expect(first.locator('html')).toHaveAttribute('data-listening', 'true');
    const second = await (await browser.newContext()).newPage();
    const reused = await second.goto(`${app.origin}/?launch=${new URL(app.launchAddress).searchParams.get('launch')}`);
    expect(reused?.status()).toBe(403);
    expect(await app.ipc('is_paused_command')).toEqual({ ok: true, value: false });
  });

  test('an inline script injected into the page is blocked by the policy', async ({ app, page }) => {
    await app.open(page);
    await expect(page.locator('html')).toHaveAttribute('data-booted', 'true');
    const outcome = await page.evaluate(async () => {
      const violations: string[] = [];
      document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
      const script = document.createElement('script');
      script.textContent = 'window.__injected = true;';
      document.body.append(script);
      await new Promise((r) => setTimeout(r, 100));
      return { ran: (window as unknown as { __injected?: boolean }).__injected === true, violations };
    });
    expect(outcome.ran).toBe(false);
    expect(outcome.violations).toContain('script-src-elem');
  });

  test('dialogs are answered by the test, and exit_app ends the program', async ({ app, page }) => {
    await app.open(page);
    await expect(page.locator('html')).toHaveAttribute('data-listening', 'true');
    // A dialog waits until the test answers it.
    const asked = page.evaluate(() =>
      (window as unknown as FixtureWindow).__tovrelFixture.invoke('plugin:dialog|ask', {
        message: 'Limpar a fila?',
        kind: 'warning',
      }),
    );
    await expect.poll(async () => (await app.state()).pending_dialogs.map((d) => d.kind)).toEqual(['ask']);
    await app.answerDialog('ask', true);
    expect(await asked).toBe(true);
    await app.answerDialog('open', ['/fotos/a.jpg', '/fotos/b.mp4']);
    expect(
      await page.evaluate(() =>
        (window as unknown as FixtureWindow).__tovrelFixture.invoke('plugin:dialog|open', { options: { multiple: true } }),
      ),
    ).toEqual(['/fotos/a.jpg', '/fotos/b.mp4']);

    // The opener records instead of launching.
    expect(await app.ipc('plugin:opener|open_path', { path: app.filesDir })).toEqual({ ok: true, value: null });
    expect((await app.state()).opened.launched).toEqual([`file://${app.filesDir}`]);

    // exit_app never answers: the process ends.
    void page.evaluate(() => (window as unknown as FixtureWindow).__tovrelFixture.invoke('exit_app')).catch(() => {});
    expect(await app.exited()).toBe(0);
  });
});

test.describe('the program with its interface', () => {
  test('the interface loads through the bridge', async ({ app, page, workDir }) => {
    const errors: string[] = [];
    page.on('pageerror', (e) => errors.push(e.message));
    page.on('console', (m) => {
      if (m.type() === 'error') errors.push(m.text());
    });
    await app.open(page);
    await expect(page.locator('#root > *')).not.toHaveCount(0);
    await page.screenshot({ path: `${workDir}/interface.png` });
    expect(errors).toEqual([]);
  });
});
