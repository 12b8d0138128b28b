import { readFileSync } from 'node:fs';
import path from 'node:path';
import type { Page } from '@playwright/test';
import type { RunningApp } from './support/app';
import { expect, test } from './support/fixtures';
import { submitSignIn } from './support/sign-in';

// Each interface language over the real program: after the switch, no Portuguese text whose
// translation differs is left on the main pages.

const ana = { id: 2301, nome: 'Ana Fotógrafa', email: 'ana@estudio.com.br', password: 'senha-forte-1' };
const album = { id: '9101', kind: 'album', title: 'Ensaio na Praia' };
const evento = { id: '9201', kind: 'evento', title: 'Corrida da Serra' };

test.use({ appOptions: { seed: { users: [ana], targets: [album, evento] } } });

type Dictionary = Record<string, string>;
const localeDir = path.join(__dirname, '../../web-ui/src/i18n/locales');
const dictionary = (lang: string): Dictionary => JSON.parse(readFileSync(path.join(localeDir, `${lang}.json`), 'utf8'));
const LANGUAGES = [
  ['en', 'English'],
  ['es', 'Español'],
  ['fr', 'Français'],
  ['it', 'Italiano'],
] as const;

/** Every text the page shows or names: text nodes and the labels of its elements. */
async function shownTexts(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const texts: string[] = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) texts.push(node.nodeValue ?? '');
    for (const el of document.body.querySelectorAll('[title], [aria-label], [placeholder]')) {
      for (const name of ['title', 'aria-label', 'placeholder']) texts.push(el.getAttribute(name) ?? '');
    }
    return texts.map((t) => t.trim()).filter((t) => t !== '');
  });
}

/** A key whose text differs in the language: whole, or with its placeholders filled. */
function untranslated(texts: string[], dict: Dictionary): string[] {
  const translations = new Set(Object.values(dict));
  const differing = Object.entries(dict).filter(([key, value]) => key !== value).map(([key]) => key);
  const patterns = differing.map((key) => {
    const parts = key.split(/\{\{[^}]+\}\}/).map((part) => part.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'));
    return { key, pattern: new RegExp(`^${parts.join('.+')}$`, 's') };
  });
  return [...new Set(texts)].filter((text) => !translations.has(text) && patterns.some(({ pattern }) => pattern.test(text)));
}

async function signIn(app: RunningApp, page: Page) {
  await app.open(page);
  await submitSignIn(page, ana);
  await expect(page).toHaveURL(`${app.origin}/albums`);
  // Developer mode shows the settings page's advanced sections too.
  await page.evaluate(() =>
    localStorage.setItem('tovrel-dev-mode', JSON.stringify({ state: { isActive: true, activatedAt: new Date().toISOString() }, version: 0 })),
  );
}

async function switchTo(page: Page, label: string, dict: Dictionary) {
  await page.getByRole('button', { name: /Alterar idioma|Change language|Cambiar idioma|Changer de langue|Cambia lingua/ }).click();
  await page.getByRole('menuitem', { name: label }).click();
  await expect(page.getByRole('button', { name: dict['Álbuns'], exact: true })).toBeVisible();
}

test('every language leaves no Portuguese text on the album list, the target page and the settings page', async ({ app, page, workDir }) => {
  await signIn(app, page);
  for (const [lang, label] of LANGUAGES) {
    const dict = dictionary(lang);
    await app.open(page, '/albums');
    await switchTo(page, label, dict);
    await expect(page.getByText(album.title)).toBeVisible();
    expect(untranslated(await shownTexts(page), dict), `album list in ${lang}`).toEqual([]);

    await app.open(page, '/eventos');
    await expect(page.getByText(evento.title)).toBeVisible();
    expect(untranslated(await shownTexts(page), dict), `event list in ${lang}`).toEqual([]);

    // The target page, tab by tab.
    await app.open(page, `/upload/album/${album.id}`);
    await expect(page.getByRole('heading', { name: album.title })).toBeVisible();
    const tabs = page.getByRole('tab');
    const tabCount = await tabs.count();
    expect(tabCount).toBeGreaterThan(1);
    for (let i = 0; i < tabCount; i++) {
      await tabs.nth(i).click();
      await expect(tabs.nth(i)).toHaveAttribute('aria-selected', 'true');
      await expect(page.getByText(dict['Carregando...'] ?? 'Carregando...')).toHaveCount(0);
      expect(untranslated(await shownTexts(page), dict), `target page tab ${i} in ${lang}`).toEqual([]);
    }

    await app.open(page, '/settings');
    await expect(page.getByRole('heading', { name: dict['Configurações'], exact: true })).toBeVisible();
    await expect(page.getByText(dict['Carregando informações...'])).toHaveCount(0);
    await expect(page.getByText(dict['Banco Criado'])).toBeVisible();
    expect(untranslated(await shownTexts(page), dict), `settings in ${lang}`).toEqual([]);
    await page.screenshot({ path: `${workDir}/settings-${lang}.png`, fullPage: true });
  }
});
