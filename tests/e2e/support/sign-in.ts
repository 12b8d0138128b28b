import { expect, type Page } from '@playwright/test';
import type { RunningApp } from './app';

export interface Account {
  email: string;
  password: string;
}

/** Fills the login page that is shown and sends it; the caller waits for what it expects. */
export async function submitSignIn(page: Page, account: Account): Promise<void> {
  await page.getByLabel('Email', { exact: true }).fill(account.email);
  await page.getByLabel('Senha', { exact: true }).fill(account.password);
  await page.getByRole('button', { name: 'Entrar' }).click();
}

/** Signs in through the login page of a fresh window and waits for the album list. */
export async function signIn(app: RunningApp, page: Page, account: Account): Promise<void> {
  await app.open(page);
  await submitSignIn(page, account);
  await expect(page.getByRole('heading', { name: 'Álbuns' })).toBeVisible();
}
