// Rules of the translation dictionaries: the Portuguese text is the key, the Portuguese
// dictionary is empty, and English, Spanish, French and Italian have the same keys, no empty
// value and exactly the placeholders of each key. Keys used in the sources but missing from
// the dictionaries are reported too.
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
 * The translation keys of a source file, and the calls whose key is not a literal and carry no
 * marker.
 * @returns {{ keys: string[], unmarked: { line: number, text: string }[] }}
 */
export function scanSource(source, fileName = 'source.tsx') {
  const file = ts.createSourceFile(fileName, source, ts.ScriptTarget.Latest, true, fileName.endsWith('.tsx') ? ts.ScriptKind.TSX : ts.ScriptKind.TS);
  const lines = source.split('\n');
  const keys = [];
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
      if (found.dynamic && !passesOutsideText(node)) {
        const line = file.getLineAndCharacterOfPosition(node.getStart(file)).line;
        if (!commentedLine(line) && !commentedDeclaration(node)) unmarked.push({ line: line + 1, text: node.getText(file).split('\n')[0] });
      }
    } else if (ts.isCallExpression(node) && FALLBACK_CALLEES.has(calleeName(node.expression)) && node.arguments.length > 1) {
      keys.push(...argumentKeys(node.arguments[1]).keys);
    } else if ((ts.isJsxOpeningElement(node) || ts.isJsxSelfClosingElement(node)) && /^[A-Z]/.test(tagName(node))) {
      for (const attr of node.attributes.properties) {
        if (!ts.isJsxAttribute(attr) || !attr.initializer || !TEXT_PROPS.has(attr.name.getText(file))) continue;
        if (ts.isStringLiteral(attr.initializer)) keys.push(attr.initializer.text);
      }
    } else if (ts.isJsxElement(node) && TEXT_CHILDREN.has(tagName(node.openingElement))) {
      for (const child of node.children) {
        if (ts.isJsxText(child) && child.text.trim() !== '') keys.push(child.text.trim());
      }
    }
    ts.forEachChild(node, visit);
  };
  visit(file);
  return { keys, unmarked };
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

/**
 * Every key used under a source folder with the files that use it, and the unmarked
 * non-literal calls as "file:line: call".
 * @returns {{ used: Map<string, string[]>, unmarked: string[] }}
 */
export function scanTree(root, dir) {
  const used = new Map();
  const unmarked = [];
  for (const path of sourceFiles(dir)) {
    const name = relative(root, path);
    const scan = scanSource(readFileSync(path, 'utf8'), path);
    for (const key of scan.keys) {
      const files = used.get(key) ?? [];
      if (!files.includes(name)) files.push(name);
      used.set(key, files);
    }
    for (const call of scan.unmarked) unmarked.push(`${name}:${call.line}: ${call.text}`);
  }
  return { used, unmarked };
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
