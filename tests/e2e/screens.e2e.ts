import type { Page } from '@playwright/test';
import { expect, test } from './support/fixtures';
import { signIn } from './support/sign-in';

// The header's pause notice and the brand colours, as a photographer meets them, in two
// languages: a pause set outside the window shows and "Continuar" ends it; text on the brand
// colour and the brand colour as text keep 4.5:1.

const ana = { id: 2901, nome: 'Ana Fotógrafa', email: 'ana@estudio.com.br', password: 'senha-forte-1' };
const album = { id: '9901', kind: 'album', title: 'Casamento na Serra', owner: ana.id };

test.use({ appOptions: { seed: { users: [ana], targets: [album] } } });

/** The contrast ratio of an element's text colour over its own background (white when clear). */
async function contrastOf(page: Page, selector: string): Promise<number> {
  return page.locator(selector).first().evaluate((el) => {
    const rgb = (text: string) => (text.match(/[\d.]+/g) ?? []).slice(0, 4).map(Number);
    const lum = ([r, g, b]: number[]) => {
      const c = [r, g, b].map((v) => {
        const s = v / 255;
        return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
      });
      return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
    };
    const style = getComputedStyle(el);
    const back = rgb(style.backgroundColor);
    const ground = back.length === 4 && back[3] === 0 ? [255, 255, 255] : back;
    const [a, b] = [lum(rgb(style.color)), lum(ground)].sort((x, y) => y - x);
    return (a + 0.05) / (b + 0.05);
  });
}

async function switchTo(page: Page, name: string) {
  await page.getByRole('button', { name: /Alterar idioma|Change language/ }).click();
  await page.getByRole('menuitem', { name }).click();
}

test('the sign-in button and the active tab keep 4.5:1 on the brand colour', async ({ app, page, workDir }) => {
  await app.open(page);
  const button = page.getByRole('button', { name: 'Entrar' });
  await expect(button).toBeVisible();
  expect(await contrastOf(page, 'button[type="submit"]')).toBeGreaterThanOrEqual(4.5);
  await page.screenshot({ path: `${workDir}/login-pt.png` });
  await signIn(app, page, ana);
  expect(await contrastOf(page, 'header nav button')).toBeGreaterThanOrEqual(4.5);
});

test('a pause set outside the window shows in the header and "Continuar" resumes', async ({ app, page, workDir }) => {
  await signIn(app, page, ana);
  await app.ipc('pause_uploads_command');
  // Without a tray on this desktop no tray figures are sent: the window reads the pause as it opens.
  await app.open(page, '/albums');
  const notice = page.getByRole('status').filter({ hasText: 'Envios pausados' });
  await expect(notice).toBeVisible({ timeout: 10_000 });
  await page.screenshot({ path: `${workDir}/albums-paused-pt.png` });
  await switchTo(page, 'English');
  await expect(page.getByRole('status').filter({ hasText: 'Uploads paused' })).toBeVisible();
  await page.screenshot({ path: `${workDir}/albums-paused-en.png` });
  await page.getByRole('button', { name: 'Continue' }).click();
  await expect(page.getByText('Uploads paused')).toHaveCount(0);
  expect(((await app.ipc('is_paused_command')) as { value?: unknown }).value).toBe(false);
});

test('the album table fits a window of 800x600 with its status and actions, in two languages', async ({ app, page, workDir }) => {
  await page.setViewportSize({ width: 800, height: 600 });
  await signIn(app, page, ana);
  const overflow = () =>
    page.locator('div.overflow-x-auto', { has: page.locator('table') }).first().evaluate((box) => box.scrollWidth - box.clientWidth);
  await expect(page.getByText(album.title)).toBeVisible();
  expect(await overflow()).toBeLessThanOrEqual(1);
  await page.screenshot({ path: `${workDir}/albums-800-pt.png` });
  // The header keeps the user menu inside the window in every language.
  const menuRight = async (name: string) => {
    const box = await page.getByRole('button', { name }).boundingBox();
    return box ? box.x + box.width : Infinity;
  };
  expect(await menuRight('Menu do usuário')).toBeLessThanOrEqual(800);
  await switchTo(page, 'Français');
  await expect(page.getByRole('columnheader', { name: 'Statut' })).toBeVisible();
  expect(await overflow()).toBeLessThanOrEqual(1);
  expect(await menuRight('Menu utilisateur')).toBeLessThanOrEqual(800 - 16);
  await expect(page.getByRole('button', { name: 'Ouvrir le tableau de bord' })).toBeVisible();
  await page.screenshot({ path: `${workDir}/albums-800-fr.png` });
});
