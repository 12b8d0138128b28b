import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'eslint/config';
import { createNodeResolver, importX } from 'eslint-plugin-import-x';
import reactHooks from 'eslint-plugin-react-hooks';
import tseslint from 'typescript-eslint';

const here = fileURLToPath(new URL('.', import.meta.url));

// File names: letters and digits only. PascalCase for a component file (.tsx exporting
// components) or a file named after the class it exports; camelCase for everything else.
// Tests take the name of what they test.
const fileNames = {
  meta: { type: 'suggestion', schema: [] },
  create(context) {
    const relative = path.relative(here, context.filename);
    const name = path.basename(relative);
    const base = name.replace(/(\.test)?(\.d)?\.tsx?$/, '');
    return {
      Program(program) {
        if (!/^[A-Za-z][A-Za-z0-9]*$/.test(base)) {
          context.report({ node: program, message: `"${name}": a file name is PascalCase or camelCase, without dots, dashes or underscores.` });
          return;
        }
        if (relative.startsWith(`tests${path.sep}`) || !/^[A-Z]/.test(base)) return;
        const exported = program.body.flatMap((statement) => {
          if (statement.type === 'ExportDefaultDeclaration') return ['default'];
          if (statement.type !== 'ExportNamedDeclaration') return [];
          const declaration = statement.declaration;
          if (declaration?.id) return [declaration.id.name];
          if (declaration?.declarations) return declaration.declarations.map((d) => d.id.name);
          return statement.specifiers.map((specifier) => specifier.exported.name);
        });
        const fits = name.endsWith('.tsx') ? exported.some((e) => e === 'default' || /^[A-Z]/.test(e)) : exported.includes(base);
        if (!fits) {
          context.report({ node: program, message: `"${name}": a PascalCase file holds components or the class of its name; other files are camelCase.` });
        }
      },
    };
  },
};

// Folders of src/ below the screens: none of them may reach up into a component or a page.
const belowComponents = ['hooks', 'store', 'services', 'lib', 'i18n', 'errors', 'config', 'types', 'validation'];

// Each folder of src/pages is one feature: its page with the components, hooks and models it
// alone uses. What two features share lives in components, hooks, lib, services or store.
const features = fs
  .readdirSync(path.join(here, 'src/pages'), { withFileTypes: true })
  .filter((entry) => entry.isDirectory())
  .map((entry) => entry.name);

// A page is a folder of src/pages, never a file beside them (it would sit in no feature's zone).
const pageFolders = {
  meta: { type: 'problem', schema: [] },
  create(context) {
    const relative = path.relative(path.join(here, 'src/pages'), context.filename);
    return {
      Program(program) {
        if (!relative.startsWith('..') && !relative.includes(path.sep)) {
          context.report({ node: program, message: `"${relative}": a page lives in its feature folder, src/pages/<feature>/.` });
        }
      },
    };
  },
};

export default defineConfig(
  { ignores: ['dist/**', 'dist-kit/**', 'node_modules/**', 'test-results/**', 'playwright-report/**'] },
  tseslint.configs.recommended,
  {
    files: ['**/*.{ts,tsx}'],
    plugins: { 'react-hooks': reactHooks, 'import-x': importX },
    settings: {
      // the other modules are read as TypeScript too, or no cycle through them is seen
      'import-x/extensions': ['.ts', '.tsx', '.js'],
      'import-x/parsers': { '@typescript-eslint/parser': ['.ts', '.tsx'] },
      'import-x/resolver-next': [
        createNodeResolver({
          extensions: ['.ts', '.tsx', '.d.ts', '.js', '.json'],
          tsconfig: { configFile: `${here}tsconfig.json` },
        }),
      ],
    },
    rules: {
      'react-hooks/rules-of-hooks': 'error',
      'react-hooks/exhaustive-deps': 'error',
      'import-x/no-cycle': ['error', { ignoreExternal: true }],
      'import-x/no-restricted-paths': [
        'error',
        {
          basePath: here,
          zones: [
            ...features.map((feature) => ({
              target: `./src/pages/${feature}/**`,
              from: './src/pages',
              except: [`./${feature}`],
              message: `A feature imports no other feature's folder: move what "${feature}" shares into components, hooks, lib, services or store.`,
            })),
            {
              target: ['./src/!(app|pages)/**', './src/sentryClient.ts'],
              from: ['./src/pages', './src/app'],
              message: 'The shared folders never import a page or the app: the app imports the pages, the pages import the shared folders.',
            },
            {
              target: './src/pages/**',
              from: './src/app',
              message: 'A page never imports the app: move what both use into components, hooks, lib, services or store.',
            },
            {
              target: belowComponents.map((folder) => `./src/${folder}/**`),
              from: './src/components',
              message: 'Hooks, stores, services and helpers never import a component.',
            },
            {
              target: './src/services/**',
              from: ['./src/store', './src/hooks'],
              message: 'A service reaches the back end and answers; the stores and hooks call it, never the reverse.',
            },
            {
              target: './src/lib/**',
              from: ['./src/store', './src/hooks'],
              message: 'lib/ holds the helpers the hooks, stores and app build on: it imports none of them.',
            },
          ],
        },
      ],
      // as tsc's own unused check: a leading underscore marks a name left unused on purpose
      '@typescript-eslint/no-unused-vars': ['error', { argsIgnorePattern: '^_', varsIgnorePattern: '^_', caughtErrors: 'none' }],
    },
  },
  {
    // One path to the back end: the services call its commands, nothing else does (the entry
    // only hands the whole client to the widget kit's browser tests).
    files: ['src/**/*.{ts,tsx}'],
    ignores: ['src/services/**', 'src/lib/shell/**', 'src/main.tsx'],
    rules: {
      'no-restricted-imports': [
        'error',
        {
          paths: [
            {
              name: '@/lib/shell',
              importNames: ['invoke', 'invokeWithTimeout'],
              message: 'Back-end commands go through a service of src/services (one file per area).',
            },
          ],
          patterns: [
            {
              group: ['**/lib/shell', '**/lib/shell/index'],
              importNames: ['invoke', 'invokeWithTimeout'],
              message: 'Back-end commands go through a service of src/services (one file per area).',
            },
            {
              group: ['@/lib/shell/*', '!@/lib/shell/bridge'],
              message: 'Import the shell client from @/lib/shell.',
            },
          ],
        },
      ],
    },
  },
  {
    files: ['src/**/*.{ts,tsx}', 'tests/**/*.{ts,tsx}'],
    plugins: { local: { rules: { 'file-names': fileNames, 'page-folders': pageFolders } } },
    rules: { 'local/file-names': 'error', 'local/page-folders': 'error' },
  },
);
