import { createHash, randomBytes } from 'node:crypto';
import { closeSync, mkdirSync, openSync, readFileSync, rmSync, writeFileSync, writeSync } from 'node:fs';
import path from 'node:path';
import type { Page } from '@playwright/test';
import type { RunningApp } from './support/app';
import { expect, test } from './support/fixtures';
import { submitSignIn } from './support/sign-in';

// The main roads of a photographer through the real program and the real fake service, each
// from a fresh data folder: the first upload of a folder, a file copied in slowly, a crash in
// the middle of the uploads, a second user on the same machine and a failing service.

const ana = { id: 2001, nome: 'Ana Fotógrafa', email: 'ana@estudio.com.br', password: 'senha-forte-1' };
const bruno = { id: 2002, nome: 'Bruno Lima', email: 'bruno@estudio.com.br', password: 'senha-forte-2' };
const album = { id: '7301', kind: 'album', title: 'Casamento Ana e Pedro', owner: ana.id };

test.use({
  appOptions: {
    seed: { users: [ana, bruno], targets: [album, { id: '7401', kind: 'album', title: 'Formatura', owner: bruno.id }] },
  },
});
// Real uploads of big files take their time on two busy cores.
test.describe.configure({ timeout: 240_000 });

const MIB = 1024 * 1024;
const PHOTO_REGISTRATION = 'POST /api/up/salvar-foto';
const VIDEO_REGISTRATION = 'POST /api/uploads/salvar-video';

type Person = typeof ana;
type Envelope = { ok: boolean; value?: unknown; error?: unknown };
type Recorded = { status: number; form: [string, string][]; json: Record<string, unknown> | null };
type StoredObject = { key: string; size: number; sha256: string; parts: number };
type Registration = { original_name: string; object_key: string; target_id: string };
type UploadRow = { file_name: string; status: string; error?: string | null };

async function signIn(app: RunningApp, page: Page, who: Person = ana) {
  await submitSignIn(page, who);
  await expect(page.getByRole('heading', { name: 'Álbuns' })).toBeVisible({ timeout: 30_000 });
  await expect(page).toHaveURL(`${app.origin}/albums`);
}

const sha256 = (file: string) => createHash('sha256').update(readFileSync(file)).digest('hex');

/** Distinct photos in a folder of the test's own; answers their paths. */
function writePhotos(dir: string, count: number, prefix = 'IMG'): string[] {
  mkdirSync(dir, { recursive: true });
  return Array.from({ length: count }, (_, i) => {
    const file = path.join(dir, `${prefix}_${String(i + 1).padStart(4, '0')}.jpg`);
    writeFileSync(file, randomBytes(12_000 + 37 * i));
    return file;
  });
}

/** A sparse video: distinct bytes at both ends, holes between. */
function writeSparseVideo(file: string, size: number): string {
  const fd = openSync(file, 'w');
  writeSync(fd, randomBytes(4096), 0, 4096, 0);
  writeSync(fd, randomBytes(4096), 0, 4096, size - 4096);
  closeSync(fd);
  return file;
}

/** Binds the folder to the album as the folder picker does, and starts its monitoring as the monitor store does. */
async function bindFolder(app: RunningApp, folder: string) {
  const [chosen] = await Promise.all([
    app.ipc('select_monitoring_folder', { targetId: album.id, targetType: 'album', targetName: album.title, includeSubdirs: true }),
    app.answerDialog('folder', folder),
  ]);
  expect(chosen).toMatchObject({ ok: true });
  const started = await app.ipc('start_monitor', {
    targetId: album.id, targetType: 'album', targetName: album.title, folderPath: folder, includeSubdirs: true,
  });
  expect(started).toEqual({ ok: true, value: album.id });
  expect(await app.ipc('update_monitor_status', { id: `album:${album.id}`, status: 'active', lastError: null })).toMatchObject({ ok: true });
}

async function uploads(app: RunningApp, status?: string): Promise<{ total: number; items: UploadRow[] }> {
  const reply = (await app.ipc('query_uploads_paginated', { params: { page: 1, per_page: 100, ...(status ? { status } : {}) } })) as Envelope;
  expect(reply.ok, JSON.stringify(reply.error)).toBe(true);
  return reply.value as { total: number; items: UploadRow[] };
}

async function allDone(app: RunningApp, count: number, timeout = 180_000) {
  await expect.poll(async () => (await uploads(app, 'done')).total, { timeout, intervals: [1000] }).toBe(count);
  expect((await uploads(app)).total).toBe(count);
}

/** The registrations the service answered with success, by the original file name. */
async function registeredNames(app: RunningApp): Promise<string[]> {
  const names: string[] = [];
  for (const route of [PHOTO_REGISTRATION, VIDEO_REGISTRATION]) {
    const recorded = (await app.control(`requests?route=${encodeURIComponent(route)}`)) as Recorded[];
    for (const r of recorded.filter((r) => r.status >= 200 && r.status < 300)) {
      const form = Object.fromEntries(r.form);
      names.push(String(form.originalName ?? r.json?.originalName));
    }
  }
  return names.sort();
}

/** Every local file is held by the service once, registered once, with its own bytes. */
async function expectHeldOnce(app: RunningApp, files: string[]) {
  const objects = (await app.control('objects')) as StoredObject[];
  const registrations = (await app.control('registrations')) as Registration[];
  const byKey = new Map(objects.map((o) => [o.key, o]));
  expect(registrations.map((r) => r.original_name).sort()).toEqual(files.map((f) => path.basename(f)).sort());
  expect(await registeredNames(app)).toEqual(files.map((f) => path.basename(f)).sort());
  for (const file of files) {
    const [registration] = registrations.filter((r) => r.original_name === path.basename(file));
    const object = byKey.get(registration.object_key);
    expect(object, `${path.basename(file)} has its object`).toBeDefined();
    expect(object!.sha256, `${path.basename(file)} keeps its bytes`).toBe(sha256(file));
  }
  // No object was stored without its registration.
  expect(objects.length).toBe(files.length);
}

test('first start: a folder of photos and two big videos bound to an album all end uploaded, each once', async ({ app, page, workDir }) => {
  const folder = path.join(app.filesDir, 'casamento');
  const files = [
    ...writePhotos(folder, 50),
    writeSparseVideo(path.join(folder, 'cerimonia.mp4'), 100 * MIB + 4096),
    writeSparseVideo(path.join(folder, 'festa.mp4'), 112 * MIB),
  ];
  await app.open(page);
  await signIn(app, page);
  await page.getByRole('row', { name: new RegExp(album.title) }).getByRole('button', { name: 'Ver detalhes' }).click();
  await expect(page).toHaveURL(`${app.origin}/upload/album/${album.id}`);
  await bindFolder(app, folder);

  await allDone(app, files.length);
  await expectHeldOnce(app, files);
  const uploadsMade = (await app.control('uploads')) as { state: string; parts: unknown[] }[];
  expect(uploadsMade.map((u) => u.state)).toEqual(['completed', 'completed']);

  await app.open(page, '/queues?status=done');
  await expect(page.getByRole('heading', { name: 'Fila Global de Uploads' })).toBeVisible();
  await expect(page.locator('tbody tr')).toHaveCount(50);
  await expect(page.getByText('festa.mp4').or(page.getByText('cerimonia.mp4')).first()).toBeVisible();
  await page.screenshot({ path: `${workDir}/done.png`, fullPage: true });

  // The album's own page: the service's counts, the folder's counters and the gallery of what arrived.
  await app.open(page, `/upload/album/${album.id}`);
  await expect(page.getByRole('heading', { name: album.title })).toBeVisible();
  await expect(page.getByText('50 fotos • 2 vídeos')).toBeVisible();
  const counter = (label: string) => page.getByRole('button', { name: new RegExp(`^${label}`) }).locator('p').nth(1);
  await expect(counter('Enviados')).toHaveText(String(files.length), { timeout: 30_000 });
  await expect(page.getByText(`${files.length} arquivos`, { exact: true })).toBeVisible({ timeout: 30_000 });
  await expect(page.locator('tbody tr')).toHaveCount(50);
  await page.screenshot({ path: `${workDir}/album-monitoring.png`, fullPage: true });
  // Which 50 of the 52 share the first page follows the folder's listing order: a search finds any.
  await page.getByPlaceholder('Buscar arquivo...').fill('IMG_0001');
  await expect(page.getByText('IMG_0001.jpg')).toBeVisible();
  await expect(page.locator('tbody tr')).toHaveCount(1);
  await page.getByRole('tab', { name: 'Upload Manual' }).click();
  await expect(page.getByText('Galeria (50 fotos, 2 vídeos)')).toBeVisible();
  await expect(page.getByRole('listbox').getByRole('option')).toHaveCount(files.length);
  for (const name of ['IMG_0001.jpg', 'IMG_0050.jpg', 'cerimonia.mp4', 'festa.mp4']) {
    await expect(page.getByRole('option', { name })).toBeVisible();
  }
  await page.screenshot({ path: `${workDir}/album-gallery.png`, fullPage: true });
  await page.getByRole('tab', { name: 'Fila' }).click();
  await expect(page.getByRole('heading', { name: 'Fila de Upload' })).toBeVisible();
  await expect(page.locator('tbody tr').filter({ hasText: /CONCLUÍDO/ }).first()).toBeVisible();
  await expect(page.locator('tbody tr').filter({ hasText: /FALHOU|PENDENTE|ENVIANDO/ })).toHaveCount(0);
  await page.screenshot({ path: `${workDir}/album-queue.png`, fullPage: true });
  // The big objects are not kept once checked.
  rmSync(path.join(workDir, 'service'), { recursive: true, force: true });
});

test('a photo copied in slowly while the folder is watched is uploaded once, complete', async ({ app, page }) => {
  const folder = path.join(app.filesDir, 'ensaio');
  const first = writePhotos(folder, 1, 'ANTES');
  await app.open(page);
  await signIn(app, page);
  await bindFolder(app, folder);
  await allDone(app, 1, 60_000);

  // Written in pieces over about three seconds, the file open all along, as a slow copy does.
  const slow = path.join(folder, 'DEVAGAR_0001.jpg');
  const bytes = randomBytes(3 * MIB);
  const fd = openSync(slow, 'w');
  for (let offset = 0; offset < bytes.length; offset += 256 * 1024) {
    writeSync(fd, bytes, offset, Math.min(256 * 1024, bytes.length - offset));
    await new Promise((r) => setTimeout(r, 250));
  }
  closeSync(fd);

  await allDone(app, 2, 90_000);
  await expectHeldOnce(app, [...first, slow]);
  // One transfer each: none began while the copy was still being written.
  const puts = (await app.control(`requests?route=${encodeURIComponent('PUT /storage/*')}`)) as { body_size: number }[];
  expect(puts.map((p) => p.body_size).sort((a, b) => a - b)).toEqual([readFileSync(first[0]).length, bytes.length]);
});

test('killed in the middle of the uploads, the program started again signs in and finishes each file once', async ({ app, page, workDir }) => {
  const folder = path.join(app.filesDir, 'festa');
  const files = writePhotos(folder, 24);
  await app.open(page);
  await signIn(app, page);
  // The ninth transfer never ends: the program is killed while it and others are under way.
  await app.control('faults', { route: 'PUT /storage/*', nth: 9, gate: 'crash' });
  await bindFolder(app, folder);
  await expect
    .poll(async () => ((await app.control(`requests?route=${encodeURIComponent('PUT /storage/*')}`)) as unknown[]).length, { timeout: 60_000 })
    .toBeGreaterThanOrEqual(9);
  await app.kill();
  await app.control('clear-faults', {});
  await app.control('gates/crash/release', {});
  const before = (await registeredNames(app)).length;
  expect(before).toBeLessThan(files.length);

  await app.restart();
  await app.open(page);
  // The stored session signs in without the login page and the monitoring is restored.
  await expect(page.getByRole('heading', { name: 'Álbuns' })).toBeVisible({ timeout: 30_000 });
  await expect(page.getByLabel('Senha', { exact: true })).toHaveCount(0);
  await expect.poll(async () => ((await app.ipc('get_active_monitors')) as { value: string[] }).value, { timeout: 30_000 }).toEqual([album.id]);
  await allDone(app, files.length);
  await expectHeldOnce(app, files);
  await app.open(page, '/queues?status=done');
  await expect(page.locator('tbody tr')).toHaveCount(files.length);
  await page.screenshot({ path: `${workDir}/after-restart.png`, fullPage: true });
});

test('after signing out, a second photographer sees none of the first one\'s uploads', async ({ app, page, workDir }) => {
  const folder = path.join(app.filesDir, 'casamento');
  const files = writePhotos(folder, 3);
  await app.open(page);
  await signIn(app, page);
  await bindFolder(app, folder);
  await allDone(app, files.length, 60_000);
  await app.open(page, '/queues?status=done');
  await expect(page.locator('tbody tr')).toHaveCount(3);

  const signOut = async () => {
    await page.getByRole('button', { name: 'Menu do usuário' }).click();
    await page.getByRole('menuitem', { name: 'Sair' }).click();
    await expect(page.getByRole('button', { name: 'Entrar' })).toBeVisible();
  };
  await signOut();
  await signIn(app, page, bruno);
  await expect(page.getByText('Formatura')).toBeVisible();
  await expect(page.getByText(album.title)).toHaveCount(0);
  // The first photographer's folder is no longer watched for the second one's database.
  expect(await app.ipc('get_active_monitors')).toEqual({ ok: true, value: [] });
  const later = writePhotos(folder, 1, 'DEPOIS');

  expect((await uploads(app)).total).toBe(0);
  expect(await app.ipc('get_monitorings_states')).toEqual({ ok: true, value: [] });
  await app.open(page, '/queues');
  await expect(page.getByRole('heading', { name: 'Fila Global de Uploads' })).toBeVisible();
  await expect(page.getByText('Nenhum upload encontrado')).toBeVisible();
  await app.open(page, '/monitorings');
  await expect(page.getByText('Nenhum monitoramento configurado')).toBeVisible();
  await page.screenshot({ path: `${workDir}/second-user.png`, fullPage: true });

  // Back as the first photographer, in the same window: her uploads are hers, and her
  // monitoring resumes with the sign-in and finds the photo that came meanwhile.
  await signOut();
  await signIn(app, page);
  expect((await uploads(app)).total).toBeGreaterThanOrEqual(files.length);
  await expect.poll(async () => ((await app.ipc('get_active_monitors')) as { value: string[] }).value, { timeout: 30_000 }).toEqual([album.id]);
  await allDone(app, files.length + 1, 60_000);
  expect((await uploads(app, 'done')).items.map((r) => r.file_name).sort()).toEqual([...files, ...later].map((f) => path.basename(f)).sort());
  expect((await app.control('registrations') as Registration[]).map((r) => r.target_id)).toEqual(Array(4).fill(album.id));
});

test('a failing service: the failures show in the queue and the retry recovers every file', async ({ app, page, workDir }) => {
  const folder = path.join(app.filesDir, 'corrida');
  const files = writePhotos(folder, 6);
  await app.open(page);
  await signIn(app, page);
  // 503s on every presign until the rows fail.
  await app.control('faults', { route: 'POST /api/uploads/url-pre-assinada', always: true, status: 503, body: { message: 'Service Unavailable' } });
  await bindFolder(app, folder);
  await expect.poll(async () => (await uploads(app, 'failed')).total, { timeout: 120_000, intervals: [1000] }).toBeGreaterThan(0);

  await app.open(page, '/queues?status=failed');
  await expect(page.locator('tbody tr').first()).toBeVisible();
  await expect(page.locator('tbody')).toContainText('503');
  await page.screenshot({ path: `${workDir}/failures.png`, fullPage: true });

  // The service comes back with a cut connection on two transfers and a registration that hangs.
  await app.control('clear-faults', {});
  await app.control('faults', { route: 'PUT /storage/*', times: 2, cut_request_after: 1024 });
  await app.control('faults', { route: PHOTO_REGISTRATION, stall_after_head: true });
  await page.getByRole('button', { name: 'Retentar Todas' }).click();
  await allDone(app, files.length, 180_000);
  await expectHeldOnce(app, files);
  expect(await app.control('unused-faults')).toEqual([]);
  await app.open(page, '/queues?status=done');
  await expect(page.locator('tbody tr')).toHaveCount(files.length);
});
