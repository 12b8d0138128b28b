import { describe, expect, it } from 'vitest';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { checkDictionaries, collectKeys, missingKeys, placeholders, scanSource, uncountedPlurals } from '../../scripts/i18n-check.mjs';

const good = {
  pt: {},
  en: { 'Olá {{nome}}': 'Hello {{nome}}', Sair: 'Log out' },
  es: { 'Olá {{nome}}': 'Hola {{nome}}', Sair: 'Salir' },
  fr: { 'Olá {{nome}}': 'Bonjour {{nome}}', Sair: 'Quitter' },
  it: { 'Olá {{nome}}': 'Ciao {{nome}}', Sair: 'Esci' },
};

// A plural key: every language with the forms of its plural rules, Portuguese included.
const photos = '{{count}} fotos';
const plural: Record<string, Record<string, string>> = {
  pt: { [`${photos}_zero`]: '{{count}} fotos', [`${photos}_one`]: '{{count}} foto', [`${photos}_many`]: '{{count}} de fotos', [`${photos}_other`]: '{{count}} fotos' },
  en: { [`${photos}_one`]: '{{count}} photo', [`${photos}_other`]: '{{count}} photos' },
  es: { [`${photos}_one`]: '{{count}} foto', [`${photos}_many`]: '{{count}} de fotos', [`${photos}_other`]: '{{count}} fotos' },
  fr: { [`${photos}_one`]: '{{count}} photo', [`${photos}_many`]: '{{count}} de photos', [`${photos}_other`]: '{{count}} photos' },
  it: { [`${photos}_one`]: '{{count}} foto', [`${photos}_many`]: '{{count}} di foto', [`${photos}_other`]: '{{count}} foto' },
};

type Dicts = Record<string, Record<string, unknown>>;
const variant = (change: (d: Dicts) => void, base: Dicts = good): Dicts => {
  const copy = structuredClone(base) as Dicts;
  change(copy);
  return copy;
};

describe('dictionary check', () => {
  it('accepts dictionaries that keep the rules', () => {
    expect(checkDictionaries(good)).toEqual([]);
  });

  it.each([
    ['a key one dictionary lacks', (d: Dicts) => delete d.fr.Sair, ['fr: missing "Sair"']],
    ['a key only one dictionary has', (d: Dicts) => (d.it.Entrar = 'Entra'), ['en: missing "Entrar"', 'es: missing "Entrar"', 'fr: missing "Entrar"']],
    ['an empty translation', (d: Dicts) => (d.es.Sair = '  '), ['es: empty translation of "Sair"']],
    ['a translation that is not text', (d: Dicts) => (d.en.Sair = 3), ['en: empty translation of "Sair"']],
    ['a renamed placeholder', (d: Dicts) => (d.en['Olá {{nome}}'] = 'Hello {{name}}'), ['en: "Olá {{nome}}" has placeholders [name], its key [nome]']],
    ['a dropped placeholder', (d: Dicts) => (d.it['Olá {{nome}}'] = 'Ciao'), ['it: "Olá {{nome}}" has placeholders [], its key [nome]']],
    ['a Portuguese entry', (d: Dicts) => (d.pt.Sair = 'Sair'), ['pt: holds only plural forms (the key is the Portuguese text), has 1 other entries']],
    ['a missing dictionary', (d: Dicts) => delete d.es, ['es: dictionary missing']],
  ])('reports %s', (_what, change, expected) => {
    expect(checkDictionaries(variant(change))).toEqual(expected);
  });

  describe('plural keys', () => {
    const withPlural = Object.fromEntries(Object.entries(good).map(([l, d]) => [l, { ...d, ...plural[l] }])) as Dicts;
    const drop = (d: Dicts, lang: string, category: string) => delete d[lang][`${photos}_${category}`];

    it('accepts a key with the forms each language needs, "zero" added where 0 reads apart', () => {
      expect(checkDictionaries(withPlural)).toEqual([]);
    });

    it.each([
      ['a form the language needs', (d: Dicts) => drop(d, 'fr', 'many'), ['fr: plural key "{{count}} fotos" lacks the form "{{count}} fotos_many"']],
      ['the Portuguese singular', (d: Dicts) => drop(d, 'pt', 'one'), ['pt: plural key "{{count}} fotos" lacks the form "{{count}} fotos_one"']],
      ['a form English does not have', (d: Dicts) => (d.en[`${photos}_many`] = '{{count}} photos'), ['en: "{{count}} fotos_many" is not a plural form of this language']],
      ['a form without the placeholder', (d: Dicts) => (d.it[`${photos}_one`] = 'una foto'), ['it: "{{count}} fotos_one" has placeholders [], its key [count]']],
      ['an empty form', (d: Dicts) => (d.es[`${photos}_other`] = ''), ['es: empty translation of "{{count}} fotos_other"']],
      [
        'the same text as a plain key too',
        (d: Dicts) => ['en', 'es', 'fr', 'it'].forEach((l) => (d[l][photos] = 'x {{count}}')),
        ['"{{count}} fotos": both a plain key and plural forms'],
      ],
      [
        'forms in one dictionary only',
        (d: Dicts) => ['pt', 'en', 'es', 'fr'].forEach((l) => Object.keys(plural[l]).forEach((k) => delete d[l][k])),
        ['pt', 'en', 'es', 'fr'].flatMap((l) =>
          (l === 'en' ? ['one', 'other'] : ['many', 'one', 'other']).map((c) => `${l}: plural key "{{count}} fotos" lacks the form "{{count}} fotos_${c}"`),
        ),
      ],
    ])('reports %s', (_what, change, expected) => {
      expect(checkDictionaries(variant(change, withPlural))).toEqual(expected);
    });

    it('a plural key is found by its base, and is flagged where it is shown without a count', () => {
      const source = ["t('{{count}} fotos', { count: n })", "t('{{count}} fotos')", "t('{{count}} fotos', { ...options })", "t('Sair')"].join('\n');
      const scan = scanSource(source, 'a.tsx');
      expect(missingKeys(new Map(scan.keys.map((k) => [k, ['src/a.tsx']])), withPlural.en)).toEqual([]);
      expect(uncountedPlurals(new Map(scan.uncounted.map((k) => [k, ['src/a.tsx']])), withPlural.en)).toEqual([
        'plural key shown without a count: "{{count}} fotos" (src/a.tsx)',
      ]);
    });
  });

  it('reads placeholders with spaces and formats by name, each once', () => {
    expect(placeholders('{{ b }} e {{a, number}} e {{b}}')).toEqual(['a', 'b']);
  });
});

describe('key collection', () => {
  it('finds literal keys of t, i18n.t and the marker, and nothing else', () => {
    const source = [
      `t('Sair')`,
      `i18n.t("Olá {{nome}}", { nome })`,
      'tKey(`Fila: {{count}}`)',
      `t('Não foi possível: \\'x\\'')`,
      `t(variable)`,
      't(`Olá ${nome}`)',
      `format('Sair2')`,
      `const at = st('Nope')`,
    ].join('\n');
    expect(collectKeys(source)).toEqual(['Sair', 'Olá {{nome}}', 'Fila: {{count}}', "Não foi possível: 'x'"]);
  });

  it.each([
    ['a conditional between two literal keys', "t(album ? 'Clonar Álbum' : 'Clonar Evento')", ['Clonar Álbum', 'Clonar Evento']],
    ['tf and a template literal without substitutions', 'tf(`Fila: {{count}}`, { count })', ['Fila: {{count}}']],
    ['keys inside JSX expressions, with comments around', "<p>{/* x */ t('Olá') /* y */}</p>", ['Olá']],
    ['a text prop of a component', '<SortableTableHeader label="Arquivo" sortKey="file_name" />', ['Arquivo']],
    ['a text prop of a DOM element is no key', '<input placeholder="Buscar" />', []],
    ['the text of a translating header cell', '<TableHeaderCell> Pasta </TableHeaderCell>', ['Pasta']],
    ['the fallback of a non-literal key', "t(props.createLabel ?? 'Criar novo')", ['Criar novo']],
    ['the fallback text of an error', "toast.error(tError(e, 'Erro ao salvar'))", ['Erro ao salvar']],
    ['no empty fallback', "tError(e, '') || t('')", []],
    ['a key spread over lines', "t(\n  'Sair',\n  { x })", ['Sair']],
  ])('collects %s', (_what, source, expected) => {
    expect(collectKeys(source, 'a.tsx')).toEqual(expected);
  });

  it('flags calls whose key is not a literal unless marked or showing an outside text', () => {
    const source = [
      't(label)',
      't(`Olá ${nome}`)',
      "t(props.createLabel ?? 'Criar novo')",
      't(column.label) // i18n-dynamic: column labels are marked with tKey',
      '// i18n-dynamic: the chip table marks its labels',
      't(chip.label)',
      't(error.message, { defaultValue: error.message })',
      "const note = 'i18n-dynamic'; t(fake)",
      '/** Its title is a key (i18n-dynamic). */',
      'export function Header({ title }) {',
      '  return <h1>{t(title)}</h1>;',
      '}',
      'function Other({ title }) { return t(title); }',
    ].join('\n');
    expect(scanSource(source, 'a.tsx').unmarked).toEqual([
      { line: 1, text: 't(label)' },
      { line: 2, text: 't(`Olá ${nome}`)' },
      { line: 3, text: "t(props.createLabel ?? 'Criar novo')" },
      { line: 8, text: 't(fake)' },
      { line: 13, text: 't(title)' },
    ]);
  });

  it('lists used keys missing from the dictionaries with their files', () => {
    const used = new Map([
      ['Sair', ['src/a.tsx']],
      ['Entrar', ['src/b.tsx', 'src/c.tsx']],
    ]);
    expect(missingKeys(used, good.en)).toEqual(['missing from the dictionaries: "Entrar" (src/b.tsx, src/c.tsx)']);
  });
});

describe('the interface dictionaries', () => {
  it('keep the rules', () => {
    const read = (lang: string) => JSON.parse(readFileSync(join(process.cwd(), `src/i18n/locales/${lang}.json`), 'utf8'));
    const dicts = Object.fromEntries(['pt', 'en', 'es', 'fr', 'it'].map((l) => [l, read(l)]));
    expect(checkDictionaries(dicts)).toEqual([]);
  });

  it("word the notification titles as the back end's native notifications do", () => {
    const cpp = readFileSync(join(process.cwd(), '../src/modules/i18n/translations.cpp'), 'utf8');
    const rows = [...cpp.matchAll(/\{("(?:[^"\\]|\\.)*",\s*){4}"(?:[^"\\]|\\.)*"\}/g)].map((m) =>
      [...m[0].matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((s) => JSON.parse(`"${s[1]}"`) as string),
    );
    const en = JSON.parse(readFileSync(join(process.cwd(), 'src/i18n/locales/en.json'), 'utf8'));
    const dicts = ['en', 'es', 'fr', 'it'].map((l) => JSON.parse(readFileSync(join(process.cwd(), `src/i18n/locales/${l}.json`), 'utf8')));
    // the tray writes {name}; the interface writes {{name}} and adds the target on its own
    const asInterface = (text: string, count: string) =>
      text.replace('{target_suffix}', '').replace(/\{(\w+)\}/g, '{{$1}}').replace('{{count}}', count);
    const compared = new Set<string>();
    for (const [key, ...texts] of rows) {
      for (const count of ['1', '{{count}}']) {
        const uiKey = asInterface(key, count);
        // " para {{target}}" is worded apart on each side
        if (!Object.hasOwn(en, uiKey) || uiKey === ' para {{target}}') continue;
        compared.add(uiKey);
        expect(dicts.map((d) => d[uiKey]), uiKey).toEqual(texts.map((t) => asInterface(t, count)));
      }
    }
    expect(compared.size).toBe(17);
  });
});
