import { test as base } from '@playwright/test';
import { type AppOptions, type RunningApp, startApp } from './app';
import { freshDir } from './work-dir';

// The browser tests' entry point:
//
//   import { expect, test } from './support/fixtures';
//   test.use({ appOptions: { seed: { targets: [...] } } });   // optional, per file or describe
//   test('...', async ({ app, page }) => {
//     await app.open(page);                // the page, signed in to the bridge
//     await app.emit('system:disk_full', { active: true });
//   });
//
// Each test gets its own program (bridge test mode) and fake service on free ports, with a
// fresh data folder in build/test-work/e2e/<file>/<test>; both are stopped when it ends.
export const test = base.extend<{ appOptions: AppOptions; app: RunningApp; workDir: string }>({
  appOptions: [{}, { option: true }],
  workDir: async ({}, use, testInfo) => {
    const file = testInfo.file.split('/').pop()!.replace(/\.e2e\.ts$/, '');
    await use(freshDir(file, testInfo.title));
  },
  app: async ({ appOptions, workDir }, use) => {
    const app = await startApp(workDir, appOptions);
    try {
      await use(app);
    } finally {
      await app.stop();
    }
  },
});

export { expect } from '@playwright/test';
