import { randomBytes } from 'node:crypto';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import type { Page } from '@playwright/test';
import type { RunningApp } from './support/app';
import { expect, test } from './support/fixtures';
import { signIn } from './support/sign-in';

// What was sent and what was cancelled, as the album's pages count them over the real program:
// clearing the finished history leaves the "Enviados" figures of the monitoring card, the album
// list and the monitorings page as they were, and the queue tab's clear takes cancelled uploads
// with the failures. Each page is looked at in Portuguese and in English.

const ana = { id: 2501, nome: 'Ana Fotógrafa', email: 'ana@estudio.com.br', password: 'senha-forte-1' };
const album = { id: '9501', kind: 'album', title: 'Casamento no Campo', owner: ana.id };
const PHOTOS = 5;

test.use({ appOptions: { seed: { users: [ana], targets: [album] } } });
test.describe.configure({ timeout: 180_000 });

type Envelope = { ok: boolean; value?: unknown; error?: unknown };
const en = JSON.parse(readFileSync(path.join(__dirname, '../../web-ui/src/i18n/locales/en.json'), 'utf8')) as Record<string, string>;

function writePhotos(folder: string, prefix: string, n: number): string[] {
  mkdirSync(folder, { recursive: true });
  return Array.from({ length: n }, (_, i) => {
    const file = path.join(folder, `${prefix}_${String(i + 1).padStart(3, '0')}.jpg`);
    writeFileSync(file, randomBytes(20_000 + i));
    return file;
  });
}

async function switchToEnglish(page: Page) {
  await page.getByRole('button', { name: /Alterar idioma|Change language/ }).click();
  await page.getByRole('menuitem', { name: 'English' }).click();
  await expect(page.getByRole('button', { name: en['Álbuns'], exact: true })).toBeVisible();
}

async function openTarget(app: RunningApp, page: Page, tab = '') {
  await app.open(page, `/upload/album/${album.id}${tab ? `?tab=${tab}` : ''}`);
  await expect(page.getByRole('heading', { name: album.title })).toBeVisible();
}

const sentByTheBackEnd = async (app: RunningApp) => {
  const stats = (await app.ipc('get_monitor_stats', { targetId: album.id })) as Envelope;
  const lists = (await app.ipc('get_targets_stats', { targetIds: [album.id] })) as Envelope;
  const monitorings = (await app.ipc('get_all_monitorings', {})) as Envelope;
  return [
    (stats.value as { files_uploaded: number }).files_uploaded,
    (lists.value as { uploaded: number }[])[0]?.uploaded,
    (monitorings.value as { total_files_uploaded: number }[])[0]?.total_files_uploaded,
  ];
};

test('clearing the finished history leaves what was sent on the card, the album list and the monitorings page', async ({ app, page, workDir }) => {
  const folder = path.join(app.filesDir, 'campo');
  writePhotos(folder, 'CAMPO', PHOTOS);
  await signIn(app, page, ana);
  await openTarget(app, page);
  await page.getByRole('button', { name: 'Selecionar Pasta' }).click();
  await app.answerDialog('folder', folder);
  await page.getByRole('button', { name: 'Iniciar Monitoramento' }).click();
  const card = (label: string) => page.getByRole('button', { name: new RegExp(`^${label}`) }).locator('p').nth(1);
  await expect(card('Enviados')).toHaveText(String(PHOTOS), { timeout: 60_000 });

  await page.getByRole('tab', { name: 'Fila' }).click();
  await page.getByRole('button', { name: `Limpar Concluídos/Falhados (${PHOTOS})` }).click();
  await expect(page.getByText('Fila vazia')).toBeVisible();
  expect(await sentByTheBackEnd(app)).toEqual([PHOTOS, PHOTOS, PHOTOS]);

  // Each page opened afresh after the clear, its first answer read.
  await openTarget(app, page, 'monitoring');
  await expect(card('Enviados')).toHaveText(String(PHOTOS), { timeout: 30_000 });
  await page.screenshot({ path: `${workDir}/monitoring-after-clear-pt.png`, fullPage: true });
  // The discovered and the sent figure.
  await app.open(page, '/albums');
  const row = page.locator('tbody tr').filter({ hasText: album.title });
  await expect(row.getByRole('cell', { name: String(PHOTOS), exact: true })).toHaveCount(2, { timeout: 30_000 });
  await page.screenshot({ path: `${workDir}/albums-after-clear-pt.png`, fullPage: true });
  await app.open(page, '/monitorings');
  await expect(page.locator('tbody tr').filter({ hasText: album.title }).getByRole('cell', { name: String(PHOTOS), exact: true })).toHaveCount(2, {
    timeout: 30_000,
  });
  await page.screenshot({ path: `${workDir}/monitorings-after-clear-pt.png`, fullPage: true });

  await switchToEnglish(page);
  await openTarget(app, page, 'monitoring');
  const enCard = (label: string) => page.getByRole('button', { name: new RegExp(`^${en[label]}`) }).locator('p').nth(1);
  await expect(enCard('Enviados')).toHaveText(String(PHOTOS), { timeout: 30_000 });
  await page.screenshot({ path: `${workDir}/monitoring-after-clear-en.png`, fullPage: true });
  await app.open(page, '/albums');
  await expect(row.getByRole('cell', { name: String(PHOTOS), exact: true })).toHaveCount(2, { timeout: 30_000 });
  await page.screenshot({ path: `${workDir}/albums-after-clear-en.png`, fullPage: true });
  await app.open(page, '/monitorings');
  await expect(page.locator('tbody tr').filter({ hasText: album.title }).getByRole('cell', { name: String(PHOTOS), exact: true })).toHaveCount(2, {
    timeout: 30_000,
  });
  await page.screenshot({ path: `${workDir}/monitorings-after-clear-en.png`, fullPage: true });
});

test('the queue tab counts cancelled uploads apart and its clear takes them with the failures', async ({ app, page, workDir }) => {
  await signIn(app, page, ana);
  // Paused, the rows wait in the queue until they are cancelled.
  expect(await app.ipc('pause_uploads_command', {})).toMatchObject({ ok: true });
  const paths = writePhotos(path.join(app.filesDir, 'manual'), 'MANUAL', 4);
  const added = (await app.ipc('add_manual_upload_items_batch', { paths, targetId: album.id })) as Envelope;
  expect(added.ok, JSON.stringify(added.error)).toBe(true);

  await openTarget(app, page, 'queue');
  const rows = page.locator('tbody tr');
  await expect(rows).toHaveCount(4);
  await page.getByRole('checkbox', { name: 'Selecionar todos' }).click();
  await page.getByRole('button', { name: 'Cancelar (4)' }).click();
  await expect(page.getByText('4 uploads cancelados')).toBeVisible();
  const counter = (name: string) => page.getByRole('button', { name: new RegExp(`^${name}`) }).locator('div.text-2xl');
  await expect(counter('Cancelados')).toHaveText('4', { timeout: 30_000 });
  await expect(counter('Falhas')).toHaveText('0');
  const clear = page.getByRole('button', { name: 'Limpar Concluídos/Falhados (4)' });
  await expect(clear).toBeVisible();
  await page.screenshot({ path: `${workDir}/queue-cancelled-pt.png`, fullPage: true });

  await switchToEnglish(page);
  await openTarget(app, page, 'queue');
  await expect(page.getByRole('button', { name: new RegExp(`^${en['Cancelados']}`) }).locator('div.text-2xl')).toHaveText('4', {
    timeout: 30_000,
  });
  const enClear = page.getByRole('button', { name: `${en['Limpar Concluídos/Falhados ({{count}})'].replace('{{count}}', '4')}` });
  await expect(enClear).toBeVisible();
  await page.screenshot({ path: `${workDir}/queue-cancelled-en.png`, fullPage: true });

  await enClear.click();
  await expect(page.getByText(en['Fila vazia'])).toBeVisible({ timeout: 30_000 });
  const left = (await app.ipc('query_uploads_paginated', { params: { page: 1, per_page: 10, target_id: album.id } })) as Envelope;
  expect((left.value as { total: number }).total).toBe(0);
});
