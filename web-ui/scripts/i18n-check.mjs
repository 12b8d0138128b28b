// Rules of the translation dictionaries: the Portuguese text is the key, the Portuguese
// dictionary is empty, and English, Spanish, French and Italian have the same keys, no empty
// value and exactly the placeholders of each key. Keys used in the sources but missing from
// the dictionaries are reported too.

export const TRANSLATED = ['en', 'es', 'fr', 'it'];

const PLACEHOLDER = /\{\{\s*([^{}\s,]+)\s*(?:,[^{}]*)?\}\}/g;
const PLURAL_SUFFIX = /_(zero|one|two|few|many|other)$/;

/** The placeholder names of a text, sorted, each once. */
export function placeholders(text) {
  return [...new Set([...text.matchAll(PLACEHOLDER)].map((m) => m[1]))].sort();
}

/**
 * @param {Record<string, Record<string, unknown>>} dictionaries by language code, pt included
 * @returns {string[]} one line per problem
 */
export function checkDictionaries(dictionaries) {
  const problems = [];
  const pt = dictionaries.pt;
  if (pt === undefined) problems.push('pt: dictionary missing');
  else if (Object.keys(pt).length > 0) problems.push(`pt: must be empty (the key is the Portuguese text), has ${Object.keys(pt).length} entries`);

  const present = TRANSLATED.filter((lang) => {
    if (dictionaries[lang] === undefined) problems.push(`${lang}: dictionary missing`);
    return dictionaries[lang] !== undefined;
  });
  const allKeys = new Set(present.flatMap((lang) => Object.keys(dictionaries[lang])));

  for (const key of [...allKeys].sort()) {
    if (PLURAL_SUFFIX.test(key)) problems.push(`"${key}": plural suffixes are not used; choose the key in code`);
    const wanted = placeholders(key).join(', ');
    for (const lang of present) {
      const dict = dictionaries[lang];
      if (!Object.hasOwn(dict, key)) {
        problems.push(`${lang}: missing "${key}"`);
        continue;
      }
      const value = dict[key];
      if (typeof value !== 'string' || value.trim() === '') {
        problems.push(`${lang}: empty translation of "${key}"`);
        continue;
      }
      const got = placeholders(value).join(', ');
      if (got !== wanted) problems.push(`${lang}: "${key}" has placeholders [${got}], its key [${wanted}]`);
    }
  }
  return problems;
}

// t('...'), i18n.t("..."), tKey(`...`): the first argument when it is a plain literal.
const CALL = /(?<![\w$])(?:i18n\.t|t|tKey)\(\s*(?:'((?:\\.|[^'\\])*)'|"((?:\\.|[^"\\])*)"|`((?:\\[\s\S]|[^`\\$])*)`)/g;

function unescape(text) {
  return text.replace(/\\(u\{[0-9a-fA-F]+\}|u[0-9a-fA-F]{4}|x[0-9a-fA-F]{2}|[\s\S])/g, (_, e) => {
    if (e[0] === 'u') return String.fromCodePoint(parseInt(e.replace(/[u{}]/g, ''), 16));
    if (e[0] === 'x' && e.length === 3) return String.fromCharCode(parseInt(e.slice(1), 16));
    return { n: '\n', t: '\t', r: '\r', '\n': '' }[e] ?? e;
  });
}

/** The translation keys a source file passes as literals. */
export function collectKeys(source) {
  return [...source.matchAll(CALL)].map((m) => unescape(m[1] ?? m[2] ?? m[3]));
}

/**
 * @param {Map<string, string[]>} used key → files that use it
 * @param {Record<string, unknown>} reference a translated dictionary
 */
export function missingKeys(used, reference) {
  return [...used.keys()]
    .filter((key) => !Object.hasOwn(reference, key))
    .sort()
    .map((key) => `missing from the dictionaries: "${key}" (${used.get(key).join(', ')})`);
}
