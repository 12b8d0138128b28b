#!/usr/bin/env node
// Checks the translation dictionaries of src/i18n/locales against each other and against the
// keys the sources use. Exits 1 on a problem; keys missing from the dictionaries, plural keys
// shown without a count and calls whose keys cannot be found fail only with --strict (they are
// listed either way).
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { checkDictionaries, DYNAMIC_MARKER, missingKeys, readDictionaries, scanTree, TRANSLATED, uncountedPlurals } from './i18n-check.mjs';

const root = fileURLToPath(new URL('..', import.meta.url));
const strict = process.argv.includes('--strict');

let dictionaries;
try {
  dictionaries = readDictionaries(join(root, 'src/i18n/locales'));
} catch (e) {
  console.error(e.message);
  process.exit(1);
}

const { used, uncounted, unmarked } = scanTree(root, join(root, 'src'));
const problems = checkDictionaries(dictionaries);
const missing = [...missingKeys(used, dictionaries.en ?? {}), ...uncountedPlurals(uncounted, dictionaries.en ?? {})];
const untraced = unmarked.map((call) => `${call}: key is not a literal and the call has no "${DYNAMIC_MARKER}" marker`);
for (const line of problems) console.error(line);
for (const line of [...missing, ...untraced]) (strict ? console.error : console.warn)(line);

const keyCount = Object.keys(dictionaries.en ?? {}).length;
console.log(`i18n: ${keyCount} keys in ${TRANSLATED.length} dictionaries, ${used.size} keys used, ` +
  `${problems.length} problems, ${missing.length} missing, ${untraced.length} unmarked calls`);
process.exit(problems.length > 0 || (strict && missing.length + untraced.length > 0) ? 1 : 0);
