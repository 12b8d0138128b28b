import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import type { Page } from '@playwright/test';
import { expect, test } from './support/fixtures';
import { submitSignIn } from './support/sign-in';

// The global queue over real rows of the user's database: a selection across two pages and a
// cancel whose confirmation counts both.

const ana = { id: 2201, nome: 'Ana Fotógrafa', email: 'ana@estudio.com.br', password: 'senha-forte-1' };

test.use({
  appOptions: { seed: { users: [ana], targets: [{ id: '9101', kind: 'album', title: 'Casamento Ana e Pedro', owner: ana.id }] } },
});

async function signIn(page: Page) {
  await submitSignIn(page, ana);
  await expect(page.getByRole('heading', { name: 'Álbuns' })).toBeVisible();
}

type Envelope = { ok: boolean; value?: unknown; error?: unknown };
type Row = { id: string; file_name: string; status: string };

test('a cancel confirmation counts the selection of both pages and the rows end cancelled', async ({ app, page, workDir }) => {
  await app.open(page);
  await signIn(page);
  // Nothing leaves the queue while the test looks at it.
  expect((await app.ipc('pause_uploads_command')).ok).toBe(true);

  const folder = path.join(app.filesDir, 'casamento');
  mkdirSync(folder, { recursive: true });
  const paths = Array.from({ length: 60 }, (_, i) => {
    const file = path.join(folder, `IMG_${String(i + 1).padStart(4, '0')}.jpg`);
    writeFileSync(file, `foto ${i}`);
    return file;
  });
  // The album list registers its albums in the local cache in the background; files need it.
  await expect
    .poll(async () => ((await app.ipc('get_target_from_cache', { targetId: '9101' })) as Envelope).value ?? null, { timeout: 30_000 })
    .not.toBeNull();
  const added = (await app.ipc('add_manual_upload_items_batch', { paths, targetId: '9101' })) as Envelope;
  expect(added.ok, JSON.stringify(added.error)).toBe(true);
  await expect
    .poll(async () => {
      const r = (await app.ipc('query_uploads_paginated', { params: { page: 1, per_page: 100, status: 'pending' } })) as Envelope;
      return (r.value as { total?: number } | undefined)?.total;
    }, { timeout: 30_000 })
    .toBe(60);

  await app.open(page, '/queues?status=pending');
  await expect(page.getByRole('heading', { name: 'Fila Global de Uploads' })).toBeVisible();
  await expect(page.getByRole('button', { name: /Pendentes/ })).toHaveAttribute('aria-pressed', 'true');
  await expect(page.locator('tbody tr')).toHaveCount(50);
  await page.getByRole('button', { name: /Total/ }).click();
  await expect(page.locator('tbody tr')).toHaveCount(50);

  const pick = async (name: string) => page.getByRole('checkbox', { name }).click();
  const firstPage = (await page.locator('tbody tr').allTextContents()).length;
  expect(firstPage).toBe(50);
  const names = await page.locator('tbody tr td:nth-child(4) span[title]').allTextContents();
  await pick(names[1]);
  await pick(names[2]);
  await page.getByRole('button', { name: 'Próxima página' }).click();
  await expect(page.locator('tbody tr')).toHaveCount(10);
  const second = await page.locator('tbody tr td:nth-child(4) span[title]').allTextContents();
  await pick(second[0]);
  await page.screenshot({ path: `${workDir}/queue.png`, fullPage: true });

  await page.getByRole('button', { name: 'Cancelar (3)' }).click();
  await expect.poll(async () => (await app.state()).pending_dialogs.length).toBe(1);
  const [dialog] = (await app.state()).pending_dialogs;
  expect(JSON.stringify(dialog.details)).toContain('Deseja cancelar 3 upload(s) selecionado(s)?');
  await app.answerDialog('ask', true);
  await expect(page.getByText('3 upload(s) cancelado(s)')).toBeVisible();

  const reply = (await app.ipc('query_uploads_paginated', { params: { page: 1, per_page: 100, status: 'cancelled' } })) as Envelope;
  const cancelled = ((reply.value as { items: Row[] }).items ?? []).map((r) => r.file_name).sort();
  expect(cancelled).toEqual([names[1], names[2], second[0]].sort());
});
