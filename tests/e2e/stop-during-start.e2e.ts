import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import type { Page } from '@playwright/test';
import type { RunningApp } from './support/app';
import { expect, test } from './support/fixtures';
import { signIn } from './support/sign-in';

// A stored monitoring restarts at every sign-in, and its start first reads the album's folder
// tree from the service. Here that read is held, so the photographer's clicks in the album's row
// land while the start is still syncing: the stop must hold and the next start must run.

const ana = { id: 2301, nome: 'Ana Fotógrafa', email: 'ana@estudio.com.br', password: 'senha-forte-1' };
const album = { id: '8501', kind: 'album', title: 'Casamento Praia', owner: ana.id };
const PHOTOS = 12;
const TREE = 'GET /api/albuns/*/fotos/pastas*';

test.use({ appOptions: { seed: { users: [ana], targets: [album] } } });

/** The album's folder with its photos, bound and stored active; its start is left to the restore. */
async function storedActive(app: RunningApp): Promise<string> {
  const folder = path.join(app.filesDir, 'Praia');
  mkdirSync(folder, { recursive: true });
  for (let i = 0; i < PHOTOS; i++) writeFileSync(path.join(folder, `IMG_${String(i).padStart(4, '0')}.jpg`), Buffer.alloc(4096 + i, 0x42));
  const [chosen] = await Promise.all([
    app.ipc('select_monitoring_folder', { targetId: album.id, targetType: 'album', targetName: album.title, includeSubdirs: true }),
    app.answerDialog('folder', folder),
  ]);
  expect(chosen).toMatchObject({ ok: true });
  expect(await app.ipc('update_monitor_status', { id: `album:${album.id}`, status: 'active', lastError: null })).toMatchObject({ ok: true });
  return folder;
}

/** Reloads the album list with the folder tree held: the restored start waits in its sync. */
async function reloadWithTheSyncHeld(app: RunningApp, page: Page) {
  await app.control('faults', { route: TREE, gate: 'tree', always: true });
  await app.open(page, '/albums');
  await expect.poll(async () => ((await app.control(`requests?route=${encodeURIComponent(TREE)}`)) as unknown[]).length, { timeout: 30_000 }).toBeGreaterThan(0);
  const row = page.locator('tbody tr').filter({ hasText: album.title });
  await expect(row.getByText('Iniciando', { exact: true })).toBeVisible();
  return row;
}

const releaseTheSync = (app: RunningApp) => app.control('gates/tree/release', {});
const activeMonitors = async (app: RunningApp) => ((await app.ipc('get_active_monitors')) as { value: string[] }).value;
const queued = async (app: RunningApp) => {
  const reply = (await app.ipc('query_uploads_paginated', { params: { page: 1, per_page: 100 } })) as { value: { total: number } };
  return reply.value.total;
};

for (const [halt, halted, again] of [
  ['Parar', 'Parado', 'Iniciar'],
  ['Pausar', 'Pausado', 'Continuar'],
] as const) {
  test(`${halt} then ${again} while the start is syncing: the second start scans, queues and watches`, async ({ app, page, workDir }) => {
    test.setTimeout(120_000);
    await signIn(app, page, ana);
    const folder = await storedActive(app);
    const row = await reloadWithTheSyncHeld(app, page);

    await row.getByRole('button', { name: halt, exact: true }).click();
    await expect(row.getByText(halted, { exact: true })).toBeVisible();
    await row.getByRole('button', { name: again, exact: true }).click();
    await expect(row.getByText('Iniciando', { exact: true })).toBeVisible();
    await page.screenshot({ path: `${workDir}/restarted-while-syncing.png` });

    await releaseTheSync(app);
    await expect(row.getByText('Ativo', { exact: true })).toBeVisible({ timeout: 30_000 });
    await expect.poll(() => activeMonitors(app), { timeout: 30_000 }).toEqual([album.id]);
    await expect.poll(() => queued(app), { timeout: 30_000 }).toBe(PHOTOS);
    expect(app.log()).not.toContain('ignorando retry duplicado');

    // The watch is live.
    writeFileSync(path.join(folder, 'NOVA.jpg'), Buffer.alloc(5000, 0x43));
    await expect.poll(() => queued(app), { timeout: 10_000 }).toBe(PHOTOS + 1);
    await page.screenshot({ path: `${workDir}/active-after-restart.png` });
  });
}

test('Parar while the start is syncing: once the sync answers, the row stays stopped and nothing is queued', async ({ app, page, workDir }) => {
  test.setTimeout(120_000);
  await signIn(app, page, ana);
  await storedActive(app);
  const row = await reloadWithTheSyncHeld(app, page);

  await row.getByRole('button', { name: 'Parar', exact: true }).click();
  await expect(row.getByText('Parado', { exact: true })).toBeVisible();
  await releaseTheSync(app);
  // The stopped start ends at its next step, by the program's own word.
  await expect.poll(() => app.log().includes('[Coordinator] Monitoramento parado durante o início'), { timeout: 30_000 }).toBe(true);
  await expect(row.getByText('Parado', { exact: true })).toBeVisible();
  expect(await activeMonitors(app)).toEqual([]);
  expect(await queued(app)).toBe(0);
  const stored = (await app.ipc('get_all_monitorings', {})) as { value: { target_id: string; status: string }[] };
  expect(stored.value.find((m) => m.target_id === album.id)?.status).toBe('stopped');
  await page.screenshot({ path: `${workDir}/stopped-while-syncing.png` });
});

// A reload while the restored start is still syncing: the page that asked goes away unanswered,
// and nothing stores 'stopped' meanwhile. The row stays restorable: the new page's restore starts
// it, and once the sync answers it watches.
test('a reload while the restore is syncing leaves the monitoring active and restorable', async ({ app, page, workDir }) => {
  test.setTimeout(120_000);
  await signIn(app, page, ana);
  await storedActive(app);
  const row = await reloadWithTheSyncHeld(app, page);
  const stored = async () => {
    const reply = (await app.ipc('get_all_monitorings', {})) as { value: { target_id: string; status: string }[] };
    return reply.value.find((m) => m.target_id === album.id)?.status;
  };

  // The new page's restore finds the watch the first one asked for.
  const restored = row.getByText(/^(Iniciando|Ativo)$/);
  for (let reload = 0; reload < 2; reload++) {
    await page.reload();
    await expect(restored).toBeVisible({ timeout: 30_000 });
    await expect(row.getByText('Parado', { exact: true })).toHaveCount(0);
    expect(await stored()).toBe('active');
  }
  await page.screenshot({ path: `${workDir}/reloaded-while-syncing.png` });

  await releaseTheSync(app);
  await expect(row.getByText('Ativo', { exact: true })).toBeVisible({ timeout: 30_000 });
  await expect.poll(() => activeMonitors(app), { timeout: 30_000 }).toEqual([album.id]);
  await expect.poll(() => queued(app), { timeout: 30_000 }).toBe(PHOTOS);
  expect(await stored()).toBe('active');
  await page.screenshot({ path: `${workDir}/active-after-reloads.png` });
});
