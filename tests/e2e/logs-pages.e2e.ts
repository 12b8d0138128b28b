import type { Page } from '@playwright/test';
import type { RunningApp } from './support/app';
import { expect, test } from './support/fixtures';

// The activity log's date filter in the photographer's own zone: the local day's bounds reach the
// back end as UTC instants, and entries in either stored form (database text or RFC 3339) near
// local midnight fall on the right side.

const ana = { id: 2301, nome: 'Ana Fotógrafa', email: 'ana@estudio.com.br', password: 'senha-forte-1' };
const album = { id: '9301', kind: 'album', title: 'Casamento Ana e Pedro', owner: ana.id };

test.use({ appOptions: { seed: { users: [ana], targets: [album] } } });

async function signIn(app: RunningApp, page: Page) {
  await app.open(page);
  await page.getByLabel('Email', { exact: true }).fill(ana.email);
  await page.getByLabel('Senha', { exact: true }).fill(ana.password);
  await page.getByRole('button', { name: 'Entrar' }).click();
  await expect(page).toHaveURL(`${app.origin}/albums`);
}

const pad = (n: number) => String(n).padStart(2, '0');
const dbForm = (d: Date) =>
  `${d.getUTCFullYear()}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())} ${pad(d.getUTCHours())}:${pad(d.getUTCMinutes())}:${pad(d.getUTCSeconds())}`;
const rfcForm = (d: Date) => `${dbForm(d).replace(' ', 'T')}.250+00:00`;

/** Entries 30 s on either side of both ends of the local day 10 May 2026, in both stored forms. */
async function seedAroundDay(app: RunningApp, offsetHours: number) {
  const localMidnight = (day: number) => Date.UTC(2026, 4, day) - offsetHours * 3_600_000;
  const moments = [
    ['antes', localMidnight(10) - 30_000],
    ['inicio', localMidnight(10) + 30_000],
    ['fim', localMidnight(11) - 30_000],
    ['depois', localMidnight(11) + 30_000],
  ] as const;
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
      await seedAroundDay(app, zone.offset);

      await app.open(page, '/logs');
      await expect(page.getByRole('heading', { name: 'Logs de Upload' })).toBeVisible();
      await expect(page.locator('tbody tr')).toHaveCount(8);

      await page.getByRole('button', { name: /Filtros/ }).click();
      await page.getByLabel('Período: De').fill('2026-05-10');
      await page.getByLabel('Período: Até').fill('2026-05-10');
      await page.getByRole('button', { name: 'Aplicar Filtros' }).click();

      const rows = page.locator('tbody tr');
      await expect(rows).toHaveCount(4);
      const messages = (await rows.locator('td:nth-child(5) div.truncate').allTextContents()).filter((m) => m.startsWith('entrada'));
      expect(messages.sort()).toEqual(['entrada fim db', 'entrada fim rfc', 'entrada inicio db', 'entrada inicio rfc']);
      for (const shown of await rows.locator('td:nth-child(1)').allTextContents()) expect(shown).toContain('10/05/2026');
      await expect(page.getByRole('button', { name: /Filtros/ })).toContainText('2');
      await page.screenshot({ path: `${workDir}/logs.png`, fullPage: true });
    });
  });
}

test('the system log is a developer tool and shows every field of an entry', async ({ app, page, workDir }) => {
  await signIn(app, page);
  await app.open(page, '/system-logs');
  await expect(page).toHaveURL(`${app.origin}/settings`);

  await page.evaluate(() =>
    localStorage.setItem('tovrel-dev-mode', JSON.stringify({ state: { isActive: true, activatedAt: new Date().toISOString() }, version: 0 })),
  );
  await app.open(page, '/system-logs');
  await expect(page.getByRole('heading', { name: 'Logs do Sistema' })).toBeVisible();
  const rows = page.locator('tbody tr');
  await expect(rows.first()).toBeVisible();

  await page.getByRole('button', { name: /Filtros/ }).click();
  await page.getByLabel('Nivel').selectOption('1');
  await page.getByRole('button', { name: 'Aplicar Filtros' }).click();
  await expect(page.getByRole('button', { name: /Filtros/ })).toContainText('1');
  await expect(rows.first()).toContainText('INFO');

  await rows.first().getByRole('button', { name: 'Ver' }).click();
  const dialog = page.getByRole('dialog');
  await expect(dialog.getByText('Detalhes do log')).toBeVisible();
  await expect(dialog.getByText('Mensagem', { exact: true })).toBeVisible();
  await page.screenshot({ path: `${workDir}/system-log-entry.png` });
  await page.keyboard.press('Escape');
  await expect(dialog).toHaveCount(0);
});
