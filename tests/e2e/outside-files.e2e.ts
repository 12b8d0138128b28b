import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import type { Page } from '@playwright/test';
import { expect, test } from './support/fixtures';
import { submitSignIn } from './support/sign-in';
import { e2eWorkRoot } from './support/work-dir';

// Files from outside the window and monitorings restored after sign-in, through the real
// program and the fake service.

const ana = { id: 2001, nome: 'Ana Fotógrafa', email: 'ana@estudio.com.br', password: 'senha-forte-1' };
const seed = {
  users: [ana],
  targets: [
    { id: '7301', kind: 'album', title: 'Casamento Ana e Pedro' },
    { id: '7302', kind: 'evento', title: 'Corrida de Rua 10 km' },
  ],
};

// A small valid JPEG: start and end markers around a JFIF header.
const JPEG = Buffer.from([0xff, 0xd8, 0xff, 0xe0, 0, 0x10, 0x4a, 0x46, 0x49, 0x46, 0, 1, 1, 0, 0, 1, 0, 1, 0, 0, 0xff, 0xd9]);

function photos(dir: string, names: string[]): string[] {
  mkdirSync(dir, { recursive: true });
  return names.map((name) => {
    const file = path.join(dir, name);
    writeFileSync(file, JPEG);
    return file;
  });
}

async function signIn(page: Page) {
  await submitSignIn(page, ana);
}

type QueueItem = { file_path: string; status: string };

test.describe('files handed in on the command line', () => {
  const handed = photos(path.join(e2eWorkRoot(), 'outside-files-input'), ['cerimonia-001.jpg', 'cerimonia-002.jpg']);
  test.use({ appOptions: { seed, args: ['--upload', ...handed] } });

  test('wait through the sign-in and are queued into the album the photographer chooses', async ({ app, page, workDir }) => {
    const errors: string[] = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await app.open(page);
    await expect(page.getByText('Faça login para continuar o upload dos arquivos')).toBeVisible();
    expect(JSON.parse((await page.evaluate(() => localStorage.getItem('tovrel_pending_cli_files'))) ?? 'null')).toEqual(handed);

    await signIn(page);
    await expect(page).toHaveURL(`${app.origin}/albums`);
    const banner = page.getByRole('status').filter({ hasText: 'aguardando a escolha' });
    await expect(banner).toHaveText(/2 arquivo\(s\) aguardando a escolha de um álbum ou evento/);
    await page.screenshot({ path: `${workDir}/banner.png` });

    await banner.getByRole('button', { name: 'Escolher álbum' }).click();
    await expect(page).toHaveURL(`${app.origin}/select-album`);
    await expect(page.getByText('cerimonia-002.jpg')).toBeVisible();
    await page.getByRole('option', { name: /Casamento Ana e Pedro/ }).click();
    await page.screenshot({ path: `${workDir}/select-album.png` });
    await page.getByRole('button', { name: 'Enviar para Casamento Ana e Pedro' }).click();

    await expect(page).toHaveURL(`${app.origin}/upload/album/7301`);
    await expect(page.getByText('2 arquivo(s) adicionado(s) à fila')).toBeVisible();
    const queued = (await app.ipc('get_queue_items', { targetId: '7301' })) as { value: QueueItem[] };
    expect(queued.value.map((i) => i.file_path).sort()).toEqual(handed);
    expect(await page.evaluate(() => localStorage.getItem('tovrel_pending_cli_files'))).toBeNull();
    await expect(page.getByText('aguardando a escolha')).toHaveCount(0);
    expect(errors).toEqual([]);
  });
});

test.describe('monitorings', () => {
  test.use({ appOptions: { seed } });

  test('an active monitoring is started again after sign-in and reports its progress', async ({ app, page, workDir }) => {
    const folder = path.join(workDir, 'files', 'casamento');
    photos(folder, ['entrada.jpg', 'altar.jpg']);
    await app.open(page);
    await signIn(page);
    await expect(page).toHaveURL(`${app.origin}/albums`);
    await expect(page.getByRole('heading', { name: 'Álbuns' })).toBeVisible();
    // No interface runs while the monitoring is made, so only the next one restores it.
    await page.goto('about:blank');

    // The folder is chosen and marked active as the monitoring tab would; a new window restores it.
    const [chosen] = await Promise.all([
      app.ipc('select_monitoring_folder', { targetId: '7301', targetType: 'album', targetName: 'Casamento Ana e Pedro', includeSubdirs: true }),
      app.answerDialog('folder', folder),
    ]);
    expect(chosen).toMatchObject({ ok: true });
    expect((await app.ipc('update_monitor_status', { id: 'album:7301', status: 'active', lastError: null })).ok).toBe(true);

    // The page loaded again listens from its first moment, before the interface starts.
    // The stream is read as the page's client reads it: a fetch carrying the run's secret.
    await page.addInitScript(() => {
      const seen: unknown[] = [];
      (window as unknown as { __progress: unknown[] }).__progress = seen;
      const secret = localStorage.getItem('tovrel.bridge-secret') ?? '';
      void fetch('/__events', { headers: { 'X-Tovrel-Bridge': secret } }).then(async (reply) => {
        const reader = reply.body!.getReader();
        const decoder = new TextDecoder();
        let buffer = '';
        for (;;) {
          const { done, value } = await reader.read();
          if (done) return;
          const blocks = (buffer + decoder.decode(value, { stream: true })).split('\n\n');
          buffer = blocks.pop() ?? '';
          for (const block of blocks) {
            for (const line of block.split('\n')) {
              if (!line.startsWith('data:')) continue;
              const { event, payload } = JSON.parse(line.slice(5));
              if (event === 'monitoring-progress') seen.push(payload);
            }
          }
        }
      });
    });
    await app.open(page, '/albums');
    await expect
      .poll(async () => ((await app.ipc('get_active_monitors')) as { value: string[] }).value, { timeout: 30_000 })
      .toContain('7301');
    await expect
      .poll(async () => ((await app.ipc('get_queue_items', { targetId: '7301' })) as { value: QueueItem[] }).value.length, { timeout: 30_000 })
      .toBe(2);
    const progress = () =>
      page.evaluate(() => (window as unknown as { __progress: { target_id: string; phase: string }[] }).__progress);
    await expect.poll(async () => (await progress()).map((p) => p.phase)).toContain('watching');
    expect(new Set((await progress()).map((p) => p.target_id))).toEqual(new Set(['7301']));
    const states = (await app.ipc('get_monitorings_states')) as { value: { target_id: string; status: string }[] };
    expect(states.value).toEqual([expect.objectContaining({ target_id: '7301', status: 'active' })]);
  });
});
