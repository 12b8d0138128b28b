import { randomBytes } from 'node:crypto';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import type { Page } from '@playwright/test';
import type { RunningApp } from './support/app';
import { expect, test } from './support/fixtures';
import { signIn } from './support/sign-in';

// The target page's queue tab over real failures: the fake service refuses a dozen photos with
// its own sentence, the rows say it (the request line under the technical details) and nothing
// calls it a local problem, a retry of the selection sends them, and the log tab lists the
// refusals.

const ana = { id: 2401, nome: 'Ana Fotógrafa', email: 'ana@estudio.com.br', password: 'senha-forte-1' };
const album = { id: '9401', kind: 'album', title: 'Formatura Turma 2026', owner: ana.id };
const PHOTOS = 12;

test.use({ appOptions: { seed: { users: [ana], targets: [album] } } });
test.describe.configure({ timeout: 180_000 });

type Envelope = { ok: boolean; value?: unknown; error?: unknown };

async function countWithStatus(app: RunningApp, status: string) {
  const reply = (await app.ipc('query_uploads_paginated', { params: { page: 1, per_page: 100, target_id: album.id, status } })) as Envelope;
  return (reply.value as { total?: number } | undefined)?.total ?? -1;
}

/** The figure of a counter card. */
const counter = (page: Page, name: string) => page.getByRole('button', { name: new RegExp(`^${name}`) }).locator('div.text-2xl');

test('refusals of the service fill the queue tab with its reason, never as a local problem, and a retry sends them', async ({ app, page, workDir }) => {
  await signIn(app, page, ana);
  await app.control('faults', {
    route: 'POST /api/uploads/url-pre-assinada',
    status: 400,
    times: PHOTOS,
    body: '{"success":false,"message":"Arquivo recusado pelo serviço"}',
  });
  const folder = path.join(app.filesDir, 'formatura');
  mkdirSync(folder, { recursive: true });
  const paths = Array.from({ length: PHOTOS }, (_, i) => {
    const file = path.join(folder, `FORMATURA_${String(i + 1).padStart(3, '0')}.jpg`);
    writeFileSync(file, randomBytes(20_000 + i));
    return file;
  });
  const added = (await app.ipc('add_manual_upload_items_batch', { paths, targetId: album.id })) as Envelope;
  expect(added.ok, JSON.stringify(added.error)).toBe(true);
  await expect.poll(() => countWithStatus(app, 'failed'), { timeout: 60_000 }).toBe(PHOTOS);

  await app.open(page, `/upload/album/${album.id}?tab=queue`);
  await expect(page.getByRole('heading', { name: 'Fila de Upload' })).toBeVisible();
  const rows = page.locator('tbody tr');
  await expect(rows).toHaveCount(PHOTOS);
  await expect(counter(page, 'Falhas')).toHaveText(String(PHOTOS));
  await expect(rows.filter({ hasText: /FALHOU/ })).toHaveCount(PHOTOS);
  // Each row says the service's reason; the request line waits under the technical details.
  await expect(rows.filter({ hasText: 'Arquivo recusado pelo serviço' })).toHaveCount(PHOTOS);
  await expect(rows.first().getByText('Detalhes técnicos')).toBeVisible();
  await expect(page.getByText('O uploader está encontrando erros locais recorrentes')).toHaveCount(0);
  await expect(page.getByRole('button', { name: 'Resetar dados locais' })).toHaveCount(0);
  await page.screenshot({ path: `${workDir}/queue-failures.png`, fullPage: true });

  await page.getByRole('checkbox', { name: 'Selecionar todos' }).click();
  await page.getByRole('button', { name: `Retentar (${PHOTOS})` }).click();
  await expect(page.getByText(`${PHOTOS} upload(s) retentado(s)`)).toBeVisible();
  // The counters follow every second; the table when asked.
  await expect(counter(page, 'Concluídos')).toHaveText(String(PHOTOS), { timeout: 60_000 });
  await expect(counter(page, 'Falhas')).toHaveText('0');
  await page.getByRole('button', { name: 'Atualizar' }).click();
  await expect(rows.filter({ hasText: /CONCLUÍDO/ })).toHaveCount(PHOTOS);
  await expect(page.getByText('O uploader está encontrando erros locais recorrentes')).toHaveCount(0);
  await page.screenshot({ path: `${workDir}/queue-sent.png`, fullPage: true });

  await page.getByRole('button', { name: `Limpar Concluídos/Falhados (${PHOTOS})` }).click();
  await expect(page.getByText(`${PHOTOS} item(ns) removido(s) da fila (${PHOTOS} concluídos, 0 falhados)`)).toBeVisible();
  await expect(page.getByText('Fila vazia')).toBeVisible();

  // The target's own log tab holds both rounds: the refusals and the uploads.
  await page.getByRole('tab', { name: 'Logs' }).click();
  await expect(page.getByRole('heading', { name: /^Logs do Álbum \(\d+\)$/ })).toBeVisible();
  await page.getByRole('button', { name: /Filtros/ }).click();
  await page.getByLabel('Tipo de Evento').selectOption('upload.failed');
  await page.getByRole('button', { name: 'Aplicar Filtros' }).click();
  await expect(page.getByRole('heading', { name: `Logs do Álbum (${PHOTOS})` })).toBeVisible();
  await expect(page.locator('tbody tr').filter({ hasText: 'ERROR' })).toHaveCount(PHOTOS);
  await page.screenshot({ path: `${workDir}/target-logs.png`, fullPage: true });
});

test('the queue tab opened empty follows its counters: rows appear, send and finish without a refresh', async ({ app, page, workDir }) => {
  await signIn(app, page, ana);
  await app.open(page, `/upload/album/${album.id}?tab=queue`);
  await expect(page.getByText('Fila vazia')).toBeVisible();

  await app.control('faults', { route: 'PUT /storage/*', gate: 'transfers', always: true });
  const folder = path.join(app.filesDir, 'colacao');
  mkdirSync(folder, { recursive: true });
  const paths = Array.from({ length: 6 }, (_, i) => {
    const file = path.join(folder, `COLACAO_${String(i + 1).padStart(3, '0')}.jpg`);
    writeFileSync(file, randomBytes(30_000 + i));
    return file;
  });
  const added = (await app.ipc('add_manual_upload_items_batch', { paths, targetId: album.id })) as Envelope;
  expect(added.ok, JSON.stringify(added.error)).toBe(true);

  // Held in their transfers: the rows shown sending are as many as the card says.
  const rows = page.locator('tbody tr');
  await expect(rows).toHaveCount(6);
  await expect(counter(page, 'Enviando')).not.toHaveText('0', { timeout: 30_000 });
  const sendingAgree = async () => {
    const shown = await rows.filter({ hasText: /ENVIANDO/ }).count();
    const card = Number(await counter(page, 'Enviando').textContent());
    return card > 0 && shown === card;
  };
  await expect.poll(sendingAgree, { timeout: 30_000 }).toBe(true);
  await page.screenshot({ path: `${workDir}/queue-mid-upload.png`, fullPage: true });

  await app.control('gates/transfers/release', {});
  await expect(counter(page, 'Concluídos')).toHaveText('6', { timeout: 60_000 });
  await expect(rows.filter({ hasText: /CONCLUÍDO/ })).toHaveCount(6);
  await expect(rows.filter({ hasText: /PENDENTE|ENVIANDO/ })).toHaveCount(0);
});
