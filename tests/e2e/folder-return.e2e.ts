import { randomBytes } from 'node:crypto';
import { mkdirSync, renameSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import type { RunningApp } from './support/app';
import { expect, test } from './support/fixtures';
import { signIn } from './support/sign-in';

// A watched folder taken away while its album page is open (a card out of its reader, a folder
// moved to the trash), then put back: the page shows the monitoring paused with the reason the
// back end gives, and, once the folder is back, active again, with the photo that arrived while
// it was away sent. The look for the folder is the program's own (every 15 s).

const ana = { id: 2401, nome: 'Ana Fotógrafa', email: 'ana@estudio.com.br', password: 'senha-forte-1' };
const album = { id: '8601', kind: 'album', title: 'Formatura Turma B' };

test.use({ appOptions: { seed: { users: [ana], targets: [album] } } });
test.describe.configure({ timeout: 180_000 });

const registrations = async (app: RunningApp) =>
  ((await app.control('registrations')) as { target_id: string; original_name: string }[])
    .filter((r) => r.target_id === album.id)
    .map((r) => r.original_name)
    .sort();

test('a folder moved away shows the album paused with the reason, and its return starts it again', async ({ app, page, workDir }) => {
  const folder = path.join(app.filesDir, 'formatura');
  mkdirSync(folder, { recursive: true });
  for (const name of ['beca-001.jpg', 'beca-002.jpg']) writeFileSync(path.join(folder, name), randomBytes(20_000));
  await signIn(app, page, ana);
  await app.open(page, `/upload/album/${album.id}`);
  await expect(page.getByRole('heading', { name: album.title })).toBeVisible();
  await page.getByRole('button', { name: 'Selecionar Pasta' }).click();
  await app.answerDialog('folder', folder);
  await page.getByRole('button', { name: 'Iniciar Monitoramento' }).click();
  await expect(page.getByRole('button', { name: 'Pausar' })).toBeVisible({ timeout: 30_000 });
  await expect.poll(() => registrations(app), { timeout: 60_000 }).toEqual(['beca-001.jpg', 'beca-002.jpg']);

  const away = path.join(app.filesDir, 'lixeira');
  mkdirSync(away, { recursive: true });
  renameSync(folder, path.join(away, 'formatura'));
  const paused = page.getByRole('status').filter({ hasText: 'Pausado:' });
  await expect(paused).toHaveText(`Pausado: Pasta não encontrada: ${folder}`, { timeout: 10_000 });
  await expect(page.getByRole('button', { name: 'Pausar' })).toHaveCount(0);
  await page.screenshot({ path: `${workDir}/album-paused-folder-gone.png`, fullPage: true });
  const stored = (await app.ipc('get_all_monitorings', {})) as { value: { target_id: string; status: string; last_error: string | null }[] };
  expect(stored.value.find((m) => m.target_id === album.id)).toMatchObject({ status: 'paused', last_error: `Pasta não encontrada: ${folder}` });

  // Back, with a photo that landed while it was away.
  writeFileSync(path.join(away, 'formatura', 'beca-003.jpg'), randomBytes(21_000));
  renameSync(path.join(away, 'formatura'), folder);
  await expect(page.getByText(`A pasta voltou; monitoramento retomado: ${folder}`).first()).toBeVisible({ timeout: 40_000 });
  await expect(page.getByRole('button', { name: 'Pausar' })).toBeVisible();
  await expect(paused).toHaveCount(0);
  await expect.poll(() => registrations(app), { timeout: 60_000 }).toEqual(['beca-001.jpg', 'beca-002.jpg', 'beca-003.jpg']);
  expect((await app.ipc('get_active_monitors')) as { value: string[] }).toMatchObject({ ok: true, value: [album.id] });
  await page.screenshot({ path: `${workDir}/album-active-folder-back.png`, fullPage: true });
});
