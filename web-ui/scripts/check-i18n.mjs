#!/usr/bin/env node
// Checks the translation dictionaries of src/i18n/locales against each other and against the
// keys the sources use. Exits 1 on a problem; keys missing from the dictionaries fail only with
// --strict (they are listed either way).
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { checkDictionaries, collectKeys, missingKeys, TRANSLATED } from './i18n-check.mjs';

const root = fileURLToPath(new URL('..', import.meta.url));
const strict = process.argv.includes('--strict');

function sources(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sources(path);
    return /\.(ts|tsx)$/.test(name) ? [path] : [];
  });
}

const localeDir = join(root, 'src/i18n/locales');
const dictionaries = {};
for (const lang of ['pt', ...TRANSLATED]) {
  try {
    dictionaries[lang] = JSON.parse(readFileSync(join(localeDir, `${lang}.json`), 'utf8'));
  } catch (e) {
    if (e.code !== 'ENOENT') {
      console.error(`${lang}.json: ${e.message}`);
      process.exit(1);
    }
  }
}

const used = new Map();
for (const file of sources(join(root, 'src'))) {
  for (const key of collectKeys(readFileSync(file, 'utf8'))) {
    used.set(key, [...(used.get(key) ?? []), relative(root, file)]);
  }
}

const problems = checkDictionaries(dictionaries);
const missing = missingKeys(used, dictionaries.en ?? {});
for (const line of problems) console.error(line);
for (const line of missing) (strict ? console.error : console.warn)(line);

const keyCount = Object.keys(dictionaries.en ?? {}).length;
console.log(`i18n: ${keyCount} keys in ${TRANSLATED.length} dictionaries, ${used.size} keys used, ` +
  `${problems.length} problems, ${missing.length} missing`);
process.exit(problems.length > 0 || (strict && missing.length > 0) ? 1 : 0);
