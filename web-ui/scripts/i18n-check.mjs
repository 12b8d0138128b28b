// Rules of the translation dictionaries: the Portuguese text is the key, the Portuguese
// dictionary holds only plural forms, and English, Spanish, French and Italian have the same
// keys, no empty value and exactly the placeholders of each key. A text that varies by number
// is a plural key: i18next's forms (key_one, key_other, ...) in every dictionary, Portuguese
// included, each language with the forms its plural rules need. Keys used in the sources but
// missing from the dictionaries, and plural keys used without a count, are reported too.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import ts from 'typescript';

export const TRANSLATED = ['en', 'es', 'fr', 'it'];

// A call whose key is not a literal is accepted when this word stands in a comment on its line,
// the line above or before a declaration around it (a component whose text props are keys),
// saying where its keys are marked; a call with a defaultValue shows an outside text (server or
// back-end message) that is translated only when it is a key.
export const DYNAMIC_MARKER = 'i18n-dynamic';

const PLACEHOLDER = /\{\{\s*([^{}\s,]+)\s*(?:,[^{}]*)?\}\}/g;
// i18next's plural forms (JSON v4): key_<category>, key_ordinal_<category> for ordinals.
const PLURAL_FORM = /^(.+?)_(ordinal_)?(zero|one|two|few|many|other)$/s;
export const ALL_LANGUAGES = ['pt', ...TRANSLATED];

/** The placeholder names of a text, sorted, each once. */
export function placeholders(text) {
  return [...new Set([...text.matchAll(PLACEHOLDER)].map((m) => m[1]))].sort();
}

/** The base key, kind and category of a plural form, or undefined for a plain key. */
export function pluralForm(key) {
  const m = PLURAL_FORM.exec(key);
  return m ? { base: m[1], ordinal: m[2] !== undefined, category: m[3] } : undefined;
}

/**
 * The forms a language needs for a plural key, as its plural rules name them. i18next looks up
 * "zero" for a count of 0 in every language, so that form may be added where 0 reads otherwise.
 */
export function neededForms(lang, ordinal = false) {
  return new Intl.PluralRules(lang, { type: ordinal ? 'ordinal' : 'cardinal' }).resolvedOptions().pluralCategories;
}

const groupName = (base, ordinal) => (ordinal ? `${base}_ordinal` : base);

/** The plural keys of some dictionaries: base key → { ordinal }, from the forms any of them has. */
export function pluralKeys(dictionaries) {
  const groups = new Map();
  for (const dict of Object.values(dictionaries)) {
    for (const key of Object.keys(dict ?? {})) {
      const form = pluralForm(key);
      if (form) groups.set(groupName(form.base, form.ordinal), form);
    }
  }
  return groups;
}

function checkText(problems, lang, name, value, wanted) {
  if (typeof value !== 'string' || value.trim() === '') {
    problems.push(`${lang}: empty translation of "${name}"`);
    return;
  }
  const got = placeholders(value).join(', ');
  if (got !== wanted) problems.push(`${lang}: "${name}" has placeholders [${got}], its key [${wanted}]`);
}

/**
 * @param {Record<string, Record<string, unknown>>} dictionaries by language code, pt included
 * @returns {string[]} one line per problem
 */
export function checkDictionaries(dictionaries) {
  const problems = [];
  const pt = dictionaries.pt;
  if (pt === undefined) problems.push('pt: dictionary missing');
  else {
    const plain = Object.keys(pt).filter((key) => !pluralForm(key));
    if (plain.length > 0) problems.push(`pt: holds only plural forms (the key is the Portuguese text), has ${plain.length} other entries`);
  }

  const present = TRANSLATED.filter((lang) => {
    if (dictionaries[lang] === undefined) problems.push(`${lang}: dictionary missing`);
    return dictionaries[lang] !== undefined;
  });
  const withPt = pt === undefined ? present : ['pt', ...present];
  const plainKeys = new Set(present.flatMap((lang) => Object.keys(dictionaries[lang]).filter((key) => !pluralForm(key))));

  for (const key of [...plainKeys].sort()) {
    const wanted = placeholders(key).join(', ');
    for (const lang of present) {
      const dict = dictionaries[lang];
      if (!Object.hasOwn(dict, key)) problems.push(`${lang}: missing "${key}"`);
      else checkText(problems, lang, key, dict[key], wanted);
    }
  }

  // A plural key is a group: every language has exactly the forms its rules need (and maybe
  // "zero"), each with the placeholders of the base key, and the base is no plain key as well.
  const groups = [...pluralKeys(Object.fromEntries(withPt.map((lang) => [lang, dictionaries[lang]])))];
  for (const [name, { base, ordinal }] of groups.sort(([a], [b]) => (a < b ? -1 : 1))) {
    if (plainKeys.has(base) && !ordinal) problems.push(`"${base}": both a plain key and plural forms`);
    const wanted = placeholders(base).join(', ');
    const prefix = ordinal ? `${base}_ordinal_` : `${base}_`;
    for (const lang of withPt) {
      const dict = dictionaries[lang];
      const needed = neededForms(lang, ordinal);
      const allowed = ordinal ? needed : [...needed, 'zero'];
      const have = Object.keys(dict).filter((key) => {
        const form = pluralForm(key);
        return form && groupName(form.base, form.ordinal) === name;
      });
      for (const category of needed) {
        if (!Object.hasOwn(dict, prefix + category)) problems.push(`${lang}: plural key "${base}" lacks the form "${prefix + category}"`);
      }
      for (const key of have.sort()) {
        if (!allowed.includes(pluralForm(key).category)) problems.push(`${lang}: "${key}" is not a plural form of this language`);
        else checkText(problems, lang, key, dict[key], wanted);
      }
    }
  }
  return problems;
}

// Translating functions: t (react-i18next or a local wrapper), tf, i18n.t, and the marker tKey.
const CALLEES = new Set(['t', 'tf', 'tKey', 'i18n.t']);
// Functions that show their second argument through t() as a fallback text.
const FALLBACK_CALLEES = new Set(['tError']);
// Props that the interface's components pass through t(), so a literal given to them is a key.
const TEXT_PROPS = new Set(['label', 'title', 'subtitle', 'placeholder', 'message', 'emptyMessage', 'description', 'createLabel']);
// Components that translate their text children.
const TEXT_CHILDREN = new Set(['TableHeaderCell']);

function calleeName(expr) {
  if (ts.isIdentifier(expr)) return expr.text;
  if (ts.isPropertyAccessExpression(expr) && ts.isIdentifier(expr.expression)) return `${expr.expression.text}.${expr.name.text}`;
  return undefined;
}

// The literal keys of an argument (a conditional or a fallback may hold several), and whether
// some part of it is not a literal.
function argumentKeys(expr) {
  if (ts.isParenthesizedExpression(expr) || ts.isAsExpression(expr) || ts.isSatisfiesExpression(expr)) return argumentKeys(expr.expression);
  // an empty text is no key
  if (ts.isStringLiteral(expr) || ts.isNoSubstitutionTemplateLiteral(expr)) return { keys: expr.text.trim() ? [expr.text] : [], dynamic: false };
  const parts = ts.isConditionalExpression(expr)
    ? [expr.whenTrue, expr.whenFalse]
    : ts.isBinaryExpression(expr) && [ts.SyntaxKind.QuestionQuestionToken, ts.SyntaxKind.BarBarToken].includes(expr.operatorToken.kind)
      ? [expr.left, expr.right]
      : undefined;
  if (!parts) return { keys: [], dynamic: true };
  const [a, b] = parts.map(argumentKeys);
  return { keys: [...a.keys, ...b.keys], dynamic: a.dynamic || b.dynamic };
}

function passesCount(call) {
  const options = call.arguments[1];
  return options !== undefined && (!ts.isObjectLiteralExpression(options) ||
    options.properties.some((p) => p.name?.getText() === 'count' || ts.isSpreadAssignment(p)));
}

function passesOutsideText(call) {
  const options = call.arguments[1];
  return options !== undefined && ts.isObjectLiteralExpression(options) &&
    options.properties.some((p) => p.name?.getText() === 'defaultValue');
}

function tagName(node) {
  const tag = node.tagName;
  return ts.isIdentifier(tag) ? tag.text : tag.getText();
}

/**
 * The translation keys of a source file, those of them shown without a count (a call whose
 * options give none, a text prop, a fallback), and the calls whose key is not a literal and
 * carry no marker.
 * @returns {{ keys: string[], uncounted: string[], unmarked: { line: number, text: string }[] }}
 */
export function scanSource(source, fileName = 'source.tsx') {
  const file = ts.createSourceFile(fileName, source, ts.ScriptTarget.Latest, true, fileName.endsWith('.tsx') ? ts.ScriptKind.TSX : ts.ScriptKind.TS);
  const lines = source.split('\n');
  const keys = [];
  const uncounted = [];
  const unmarked = [];
  const commentedLine = (line) => [lines[line], lines[line - 1] ?? ''].some((text) => /\/[/*].*/.exec(text)?.[0].includes(DYNAMIC_MARKER));
  const commentedDeclaration = (node) => {
    for (let at = node.parent; at && !ts.isSourceFile(at); at = at.parent) {
      const comments = ts.getLeadingCommentRanges(source, at.getFullStart()) ?? [];
      if (comments.some((c) => source.slice(c.pos, c.end).includes(DYNAMIC_MARKER))) return true;
    }
    return false;
  };

  const visit = (node) => {
    if (ts.isCallExpression(node) && CALLEES.has(calleeName(node.expression)) && node.arguments.length > 0) {
      const found = argumentKeys(node.arguments[0]);
      keys.push(...found.keys);
      // the marker only names a key; the call that shows it passes the count
      if (calleeName(node.expression) !== 'tKey' && !passesCount(node)) uncounted.push(...found.keys);
      if (found.dynamic && !passesOutsideText(node)) {
        const line = file.getLineAndCharacterOfPosition(node.getStart(file)).line;
        if (!commentedLine(line) && !commentedDeclaration(node)) unmarked.push({ line: line + 1, text: node.getText(file).split('\n')[0] });
      }
    } else if (ts.isCallExpression(node) && FALLBACK_CALLEES.has(calleeName(node.expression)) && node.arguments.length > 1) {
      const found = argumentKeys(node.arguments[1]).keys;
      keys.push(...found);
      uncounted.push(...found);
    } else if ((ts.isJsxOpeningElement(node) || ts.isJsxSelfClosingElement(node)) && /^[A-Z]/.test(tagName(node))) {
      for (const attr of node.attributes.properties) {
        if (!ts.isJsxAttribute(attr) || !attr.initializer || !TEXT_PROPS.has(attr.name.getText(file))) continue;
        if (ts.isStringLiteral(attr.initializer)) {
          keys.push(attr.initializer.text);
          uncounted.push(attr.initializer.text);
        }
      }
    } else if (ts.isJsxElement(node) && TEXT_CHILDREN.has(tagName(node.openingElement))) {
      for (const child of node.children) {
        if (ts.isJsxText(child) && child.text.trim() !== '') {
          keys.push(child.text.trim());
          uncounted.push(child.text.trim());
        }
      }
    }
    ts.forEachChild(node, visit);
  };
  visit(file);
  return { keys, uncounted, unmarked };
}

/** The translation keys a source file uses. */
export function collectKeys(source, fileName) {
  return scanSource(source, fileName).keys;
}

function sourceFiles(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sourceFiles(path);
    return /\.(ts|tsx)$/.test(name) && !/\.d\.ts$/.test(name) ? [path] : [];
  });
}

const addUse = (map, key, name) => {
  const files = map.get(key) ?? [];
  if (!files.includes(name)) files.push(name);
  map.set(key, files);
};

/**
 * Every key used under a source folder with the files that use it, the same for the keys shown
 * without a count, and the unmarked non-literal calls as "file:line: call".
 * @returns {{ used: Map<string, string[]>, uncounted: Map<string, string[]>, unmarked: string[] }}
 */
export function scanTree(root, dir) {
  const used = new Map();
  const uncounted = new Map();
  const unmarked = [];
  for (const path of sourceFiles(dir)) {
    const name = relative(root, path);
    const scan = scanSource(readFileSync(path, 'utf8'), path);
    for (const key of scan.keys) addUse(used, key, name);
    for (const key of scan.uncounted) addUse(uncounted, key, name);
    for (const call of scan.unmarked) unmarked.push(`${name}:${call.line}: ${call.text}`);
  }
  return { used, uncounted, unmarked };
}

const pluralBases = (dictionary) => new Set([...pluralKeys({ dictionary }).values()].filter((g) => !g.ordinal).map((g) => g.base));

/**
 * Plural keys shown without a count: i18next would look up no form and show the bare key.
 * @param {Map<string, string[]>} uncounted key → files that show it without a count
 * @param {Record<string, unknown>} reference a translated dictionary
 */
export function uncountedPlurals(uncounted, reference) {
  const bases = pluralBases(reference);
  return [...uncounted.keys()]
    .filter((key) => bases.has(key))
    .sort()
    .map((key) => `plural key shown without a count: "${key}" (${uncounted.get(key).join(', ')})`);
}

/**
 * @param {Map<string, string[]>} used key → files that use it
 * @param {Record<string, unknown>} reference a translated dictionary
 */
export function missingKeys(used, reference) {
  const bases = pluralBases(reference);
  return [...used.keys()]
    .filter((key) => !Object.hasOwn(reference, key) && !bases.has(key))
    .sort()
    .map((key) => `missing from the dictionaries: "${key}" (${used.get(key).join(', ')})`);
}

/** The dictionaries of a locale folder by language, pt included; a missing file is left out. */
export function readDictionaries(localeDir) {
  const dictionaries = {};
  for (const lang of ['pt', ...TRANSLATED]) {
    try {
      dictionaries[lang] = JSON.parse(readFileSync(join(localeDir, `${lang}.json`), 'utf8'));
    } catch (e) {
      if (e.code !== 'ENOENT') throw new Error(`${lang}.json: ${e.message}`);
    }
  }
  return dictionaries;
}
