import type { Page } from '@playwright/test';
import type { RunningApp } from './support/app';
import { expect, test } from './support/fixtures';
import { submitSignIn } from './support/sign-in';

// The activity log's date filter in the photographer's own zone: the local day's bounds reach the
// back end as UTC instants, and entries in either stored form (database text or RFC 3339) near
// local midnight fall on the right side.

const ana = { id: 2301, nome: 'Ana Fotógrafa', email: 'ana@estudio.com.br', password: 'senha-forte-1' };
const album = { id: '9301', kind: 'album', title: 'Casamento Ana e Pedro', owner: ana.id };

test.use({ appOptions: { seed: { users: [ana], targets: [album] } } });

async function signIn(app: RunningApp, page: Page) {
  await app.open(page);
  await submitSignIn(page, ana);
  await expect(page).toHaveURL(`${app.origin}/albums`);
}

/** A first call once the page's sign-in has opened the user's database. */
async function whenDatabaseReady(app: RunningApp, cmd: string, args: Record<string, unknown>) {
  let last: unknown;
  await expect
    .poll(async () => {
      last = await app.ipc(cmd, args);
      return (last as { ok: boolean }).ok;
    }, { timeout: 30_000 })
    .toBe(true);
  return last;
}

const pad = (n: number) => String(n).padStart(2, '0');
const dbForm = (d: Date) =>
  `${d.getUTCFullYear()}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())} ${pad(d.getUTCHours())}:${pad(d.getUTCMinutes())}:${pad(d.getUTCSeconds())}`;
const rfcForm = (d: Date) => `${dbForm(d).replace(' ', 'T')}.250+00:00`;

const DAY_MS = 86_400_000;

/** A local day three days back (recent enough for the start-up's log retention), as Y, M, D. */
function recentLocalDay(offsetHours: number) {
  const shifted = new Date(Date.now() + offsetHours * 3_600_000 - 3 * DAY_MS);
  return { y: shifted.getUTCFullYear(), m: shifted.getUTCMonth(), d: shifted.getUTCDate() };
}

/** Entries 30 s on either side of both ends of that local day, in both stored forms. */
async function seedAroundDay(app: RunningApp, offsetHours: number, day: { y: number; m: number; d: number }) {
  const start = Date.UTC(day.y, day.m, day.d) - offsetHours * 3_600_000;
  const moments = [
    ['antes', start - 30_000],
    ['inicio', start + 30_000],
    ['fim', start + DAY_MS - 30_000],
    ['depois', start + DAY_MS + 30_000],
  ] as const;
  await whenDatabaseReady(app, 'ensure_target_exists', { targetId: album.id, targetType: 'album', targetName: album.title });
  let n = 0;
  for (const [name, at] of moments) {
    for (const [form, text] of [['db', dbForm(new Date(at))], ['rfc', rfcForm(new Date(at))]] as const) {
      n += 1;
      const reply = await app.ipc('add_log', {
        log: {
          id: `log-${n}`,
          timestamp: text,
          event_type: 'upload.completed',
          message: `entrada ${name} ${form}`,
          file_name: `IMG_${n}.jpg`,
          file_size: 1024,
          media_type: 'photo',
          target_id: album.id,
          target_name: album.title,
          target_type: 'album',
          status: 'success',
          retries: 0,
        },
      });
      expect(reply, JSON.stringify(reply)).toMatchObject({ ok: true });
    }
  }
}

for (const zone of [
  { timezoneId: 'America/Sao_Paulo', offset: -3 },
  { timezoneId: 'Africa/Johannesburg', offset: 2 },
]) {
  test.describe(`in ${zone.timezoneId}`, () => {
    test.use({ timezoneId: zone.timezoneId });

    test('a one-day range finds exactly the entries of that local day', async ({ app, page, workDir }) => {
      await signIn(app, page);
      // Seeded once the page has opened the database: its start-up maintenance removes old logs.
      await app.open(page, '/logs');
      await expect(page.getByRole('heading', { name: 'Logs de Upload' })).toBeVisible();
      const day = recentLocalDay(zone.offset);
      await seedAroundDay(app, zone.offset, day);
      await page.getByRole('button', { name: 'Atualizar' }).click();
      await expect(page.locator('tbody tr')).toHaveCount(8);
      const iso = `${day.y}-${pad(day.m + 1)}-${pad(day.d)}`;
      const shownDay = `${pad(day.d)}/${pad(day.m + 1)}/${day.y}`;

      await page.getByRole('button', { name: /Filtros/ }).click();
      await page.getByLabel('Período: De').fill(iso);
      await page.getByLabel('Período: Até').fill(iso);
      await page.getByRole('button', { name: 'Aplicar Filtros' }).click();

      const rows = page.locator('tbody tr');
      await expect(rows).toHaveCount(4);
      const messages = (await rows.locator('td:nth-child(5) div.truncate').allTextContents()).filter((m) => m.startsWith('entrada'));
      expect(messages.sort()).toEqual(['entrada fim db', 'entrada fim rfc', 'entrada inicio db', 'entrada inicio rfc']);
      for (const shown of await rows.locator('td:nth-child(1)').allTextContents()) expect(shown).toContain(shownDay);
      await expect(page.getByRole('button', { name: /Filtros/ })).toContainText('2');
      await page.screenshot({ path: `${workDir}/logs.png`, fullPage: true });
    });
  });
}

test('the system log is a developer tool and shows every field of an entry', async ({ app, page, workDir }) => {
  await signIn(app, page);
  const now = new Date().toISOString();
  await whenDatabaseReady(app, 'save_system_logs', {
    logs: [
      { timestamp: now, level: 1, message: 'Monitoramento iniciado', context: { service: 'monitor-store', function: 'startMonitoring', file: 'monitorStore.ts', line: 210 } },
      {
        timestamp: now,
        level: 3,
        message: 'Falha ao enviar FORMATURA_001.jpg',
        correlationId: 'c0ffee-42',
        userId: String(ana.id),
        metadata: { target_id: album.id, tentativas: 3 },
        error: { name: 'UploadError', message: 'HTTP 503 Service Unavailable', stack: 'UploadError: HTTP 503\n    at upload (worker.ts:88:13)' },
        context: { service: 'upload-service', function: 'uploadFile', file: 'worker.ts', line: 88 },
      },
    ],
  });

  await app.open(page, '/system-logs');
  await expect(page).toHaveURL(`${app.origin}/settings`);
  await page.evaluate(() =>
    localStorage.setItem('tovrel-dev-mode', JSON.stringify({ state: { isActive: true, activatedAt: new Date().toISOString() }, version: 0 })),
  );
  await app.open(page, '/system-logs');
  await expect(page.getByRole('heading', { name: 'Logs do Sistema' })).toBeVisible();

  await page.getByRole('button', { name: /Filtros/ }).click();
  await page.getByLabel('Nivel').selectOption('3');
  await page.getByLabel('Serviço').fill('upload-service');
  await page.getByRole('button', { name: 'Aplicar Filtros' }).click();
  const rows = page.locator('tbody tr');
  await expect(rows).toHaveCount(1);
  await expect(page.getByRole('button', { name: /Filtros/ })).toContainText('2');
  await expect(rows.first()).toContainText('UploadError: HTTP 503 Service Unavailable');

  await rows.first().getByRole('button', { name: 'Ver' }).click();
  const dialog = page.getByRole('dialog');
  await expect(dialog.getByText('Detalhes do log')).toBeVisible();
  await expect(dialog.getByText('c0ffee-42')).toBeVisible();
  await expect(dialog.getByText('Informações do erro')).toBeVisible();
  await expect(dialog.locator('pre').last()).toContainText('"tentativas": 3');
  await page.screenshot({ path: `${workDir}/system-log-entry.png` });
  await page.keyboard.press('Escape');
  await expect(dialog).toHaveCount(0);
});
