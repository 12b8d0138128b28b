import { fileURLToPath } from 'node:url';
import { createNodeResolver, importX } from 'eslint-plugin-import-x';
import reactHooks from 'eslint-plugin-react-hooks';
import tseslint from 'typescript-eslint';

const here = fileURLToPath(new URL('.', import.meta.url));

// Folders of src/ below the screens: none of them may reach up into a component or a page.
const belowComponents = ['hooks', 'store', 'services', 'lib', 'i18n', 'errors', 'config', 'types', 'validation'];

export default tseslint.config(
  { ignores: ['dist/**', 'dist-kit/**', 'node_modules/**', 'test-results/**', 'playwright-report/**'] },
  ...tseslint.configs.recommended,
  {
    files: ['**/*.{ts,tsx}'],
    plugins: { 'react-hooks': reactHooks, 'import-x': importX },
    settings: {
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
            {
              target: ['./src/!(pages)/**', './src/sentry.client.ts'],
              from: './src/pages',
              message: 'Only the pages and the app root import a page: move what is shared into components, hooks or stores.',
            },
            {
              target: belowComponents.map((folder) => `./src/${folder}/**`),
              from: ['./src/components', './src/App.tsx'],
              message: 'Hooks, stores, services and helpers never import a component.',
            },
          ],
        },
      ],
      '@typescript-eslint/no-unused-vars': ['error', { argsIgnorePattern: '^_', varsIgnorePattern: '^_', caughtErrors: 'none' }],
    },
  },
);
