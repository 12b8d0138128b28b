import { defineConfig } from '@playwright/test';
import { e2eWorkRoot } from './support/work-dir';

// One worker: each test starts its own program and fake service, and CI may have 2 cores.
// The budget below is for 2 cores of a busy machine, shared with the C++ tests (see README.md).
export default defineConfig({
  testDir: '.',
  testMatch: '**/*.e2e.ts',
  outputDir: `${e2eWorkRoot()}/results`,
  workers: 1,
  fullyParallel: false,
  retries: 0,
  timeout: 120_000,
  globalTimeout: 20 * 60_000,
  expect: { timeout: 20_000 },
  reporter: [['list'], ['./support/plain-reporter.ts']],
  use: {
    browserName: 'chromium',
    headless: true,
    // The window's size, and the photographer's language and zone.
    viewport: { width: 1400, height: 900 },
    locale: 'pt-BR',
    timezoneId: 'America/Sao_Paulo',
    launchOptions: {
      executablePath: process.env.TOVREL_CHROMIUM ?? '/usr/bin/chromium',
      // Root in CI needs --no-sandbox; the rest keeps chromium off the closed network.
      args: [
        '--no-sandbox',
        '--disable-gpu',
        '--disable-dev-shm-usage',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
        '--disable-quic',
        '--no-first-run',
      ],
    },
    trace: 'off',
    screenshot: 'only-on-failure',
  },
});
