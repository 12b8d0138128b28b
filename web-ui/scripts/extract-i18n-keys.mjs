#!/usr/bin/env node
// Lists every translation key the sources use, one JSON text a line, sorted. With --missing,
// prints instead a JSON object of the keys the dictionaries lack (empty values, to be
// translated). Exits 1 when a call's key is not a literal and carries no marker, because its
// keys cannot be found.
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { DYNAMIC_MARKER, pluralKeys, readDictionaries, scanTree } from './i18n-check.mjs';

const root = fileURLToPath(new URL('..', import.meta.url));
const { used, unmarked } = scanTree(root, join(root, 'src'));

for (const call of unmarked) console.error(`${call}: key is not a literal; mark its keys with tKey and the call with "${DYNAMIC_MARKER}"`);

const keys = [...used.keys()].sort();
if (process.argv.includes('--missing')) {
  const en = readDictionaries(join(root, 'src/i18n/locales')).en ?? {};
  const plurals = new Set([...pluralKeys({ en }).values()].map((g) => g.base));
  const missing = keys.filter((k) => !Object.hasOwn(en, k) && !plurals.has(k));
  console.log(JSON.stringify(Object.fromEntries(missing.map((k) => [k, ''])), null, 2));
} else {
  for (const key of keys) console.log(JSON.stringify(key));
}
process.exit(unmarked.length > 0 ? 1 : 0);
