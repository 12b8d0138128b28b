import { expect, test } from './support/fixtures';

// The widget kit page of the browser tests' build, drawn by chromium through the bridge.
test.use({ appOptions: { binary: 'kit' } });

test('the widget kit page draws every widget in its states', async ({ app, page, workDir }) => {
  const errors: string[] = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(m.text());
  });
  await app.open(page);
  await app.open(page, '/__kit');

  for (const title of ['Página de dados', 'Tabela paginada', 'Estados da tabela', 'Lista virtualizada', 'Primitivos']) {
    await expect(page.getByRole('heading', { name: title })).toBeVisible();
  }
  await expect(page.getByText('casamento_0412.jpg').first()).toBeVisible();
  await expect(page.getByText('Nenhum álbum encontrado')).toBeVisible();
  // The virtualised list draws a window of its 2,000 rows, not all of them.
  await expect(page.getByText('DSC_0001.NEF')).toBeVisible();
  expect(await page.getByText(/^DSC_\d{4}\.NEF$/).count()).toBeLessThan(100);

  // Keyboard use as Radix gives it: arrows move between tabs.
  await page.getByRole('tab', { name: 'Fila' }).focus();
  await page.keyboard.press('ArrowRight');
  await expect(page.getByRole('tab', { name: 'Logs' })).toHaveAttribute('data-state', 'active');
  await expect(page.getByText('Nenhum registro.')).toBeVisible();

  await page.screenshot({ path: `${workDir}/kit.png`, fullPage: true });

  await page.getByRole('button', { name: 'Limpar fila' }).click();
  const alert = page.getByRole('alertdialog', { name: 'Limpar a fila?' });
  await expect(alert).toBeVisible();
  await page.screenshot({ path: `${workDir}/kit-alert.png`, animations: 'disabled' });
  await page.keyboard.press('Escape');
  await expect(alert).toBeHidden();
  expect(errors).toEqual([]);
});
