import { expect, type Page } from '@playwright/test';
import type { RunningApp } from './app';

export interface Account {
  email: string;
  password: string;
}

/** Signs in through the login page of a fresh window and waits for the album list. */
export async function signIn(app: RunningApp, page: Page, account: Account): Promise<void> {
  await app.open(page);
  await page.getByLabel('Email', { exact: true }).fill(account.email);
  await page.getByLabel('Senha', { exact: true }).fill(account.password);
  await page.getByRole('button', { name: 'Entrar' }).click();
  await expect(page.getByRole('heading', { name: 'Álbuns' })).toBeVisible();
}
