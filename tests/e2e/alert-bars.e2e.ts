import type { Locator, Page } from '@playwright/test';
import { expect, test } from './support/fixtures';
import { signIn } from './support/sign-in';

// The alert bars push the frame down: every control under them stays reachable.

const ana = { id: 2401, nome: 'Ana Fotógrafa', email: 'ana@estudio.com.br', password: 'senha-forte-1' };

const longTitle = 'Casamento de Ana Beatriz e Pedro Henrique na Fazenda Santa Clara - 2026';
test.use({
  appOptions: {
    seed: {
      users: [ana],
      targets: [
        { id: '9401', kind: 'album', title: 'Casamento Ana e Pedro' },
        { id: '9402', kind: 'album', title: longTitle },
      ],
    },
  },
});

/** True when the element at the centre of the control is the control or inside it. */
async function onTop(control: Locator): Promise<boolean> {
  return control.evaluate((el) => {
    const r = el.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return hit !== null && el.contains(hit);
  });
}

async function expectReachable(page: Page, controls: Locator[]) {
  for (const control of controls) {
    await expect(control).toBeVisible();
    expect(await onTop(control), await control.evaluate((el) => el.outerHTML.slice(0, 120))).toBe(true);
  }
}

test('the disk-full and update bars stack above the header without covering it', async ({ app, page, workDir }) => {
  await app.control('version-info', {
    min_version: '1.0.0', recommended_version: '9.9.9', latest_version: '9.9.9', update_required: false,
    update_available: true, force_update: false, store_url: null, release_notes: null, feature_flags: {},
  });
  await app.open(page);
  await app.waitForEventStreams();
  const diskBar = page.getByRole('alert').filter({ hasText: 'Disco cheio' });
  // The stream can be open before the frame's listener is: the state is sent again until shown.
  const showDiskFull = () =>
    expect
      .poll(async () => {
        await app.emit('system:disk_full', { active: true });
        return diskBar.isVisible();
      })
      .toBe(true);
  await showDiskFull();
  await expectReachable(page, [page.getByRole('button', { name: 'Alterar idioma' })]);

  await signIn(app, page, ana);
  await app.waitForEventStreams();
  await showDiskFull();
  const updateBar = page.getByRole('status').filter({ hasText: 'Nova versão disponível: 9.9.9' });
  await expect(updateBar).toBeVisible();
  await expect(diskBar).toBeVisible();
  const header = page.getByRole('banner');
  await expectReachable(page, [
    header.getByRole('button', { name: 'Início' }),
    header.getByRole('button', { name: 'Álbuns' }),
    header.getByRole('button', { name: 'Eventos' }),
    header.getByRole('button', { name: 'Acessar Painel' }),
    header.getByRole('button', { name: 'Alterar idioma' }),
    header.getByRole('button', { name: 'Menu do usuário' }),
  ]);
  // Stacked: neither bar hides the other, and the header starts under both.
  const [u, d, h] = await Promise.all([updateBar.boundingBox(), diskBar.boundingBox(), header.boundingBox()]);
  expect(u!.y + u!.height).toBeLessThanOrEqual(d!.y + 0.5);
  expect(d!.y + d!.height).toBeLessThanOrEqual(h!.y + 0.5);
  // A long title is cut within its column; the last column stays on screen.
  await expect(page.getByText(longTitle)).toHaveAttribute('title', longTitle);
  const last = await page.getByRole('columnheader').last().boundingBox();
  expect(last!.x + last!.width).toBeLessThanOrEqual(page.viewportSize()!.width);
  await page.screenshot({ path: `${workDir}/albums-disk-full.png` });

  // While the page scrolls the header stays right under the bars.
  await page.mouse.wheel(0, 2000);
  await expectReachable(page, [header.getByRole('button', { name: 'Eventos' })]);
  await header.getByRole('button', { name: 'Menu do usuário' }).click();
  await page.getByRole('menuitem', { name: 'Sair' }).click();
  await expect(page.getByRole('button', { name: 'Entrar' })).toBeVisible();
});
