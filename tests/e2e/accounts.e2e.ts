import type { Page } from '@playwright/test';
import { expect, test } from './support/fixtures';
import { signIn, submitSignIn } from './support/sign-in';

// Two photographers share one window without a reload: after a sign-out and the other's sign-in,
// nothing of the first is listed under the second's name, either way.

const ana = { id: 2501, nome: 'Ana Fotógrafa', email: 'ana@estudio.com.br', password: 'senha-forte-1' };
const rui = { id: 2502, nome: 'Rui Fotógrafo', email: 'rui@estudio.com.br', password: 'senha-forte-2' };

test.use({
  appOptions: {
    seed: {
      users: [ana, rui],
      targets: [
        { id: '9501', kind: 'album', title: 'Casamento da Ana', owner: ana.id },
        { id: '9502', kind: 'album', title: 'Formatura do Rui', owner: rui.id },
      ],
    },
  },
});
test.describe.configure({ timeout: 180_000 });

async function signOut(page: Page) {
  await page.getByRole('button', { name: 'Menu do usuário' }).click();
  await page.getByRole('menuitem', { name: 'Sair' }).click();
  await expect(page.getByRole('button', { name: 'Entrar' })).toBeVisible();
}

test('the next account sees only its own albums, without a reload', async ({ app, page, workDir }) => {
  await signIn(app, page, ana);
  await page.evaluate(() => ((window as unknown as { __same: boolean }).__same = true));
  await expect(page.getByText('Casamento da Ana')).toBeVisible();

  await signOut(page);
  await submitSignIn(page, rui);
  await expect(page.getByRole('heading', { name: 'Álbuns' })).toBeVisible();
  await expect(page.getByText('Formatura do Rui')).toBeVisible();
  await expect(page.getByText('Casamento da Ana')).toHaveCount(0);
  await expect(page.getByText(rui.nome)).toBeVisible();
  await page.screenshot({ path: `${workDir}/second-account.png`, fullPage: true });

  await signOut(page);
  await submitSignIn(page, ana);
  await expect(page.getByText('Casamento da Ana')).toBeVisible();
  await expect(page.getByText('Formatura do Rui')).toHaveCount(0);
  // The same page all along: no reload cleared anything.
  expect(await page.evaluate(() => (window as unknown as { __same?: boolean }).__same)).toBe(true);
});
