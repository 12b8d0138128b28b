import base from '../../tests/e2e/playwright.config';
import { defineConfig } from '@playwright/test';

// The siege measurement only: run by bench/bridge_siege/run, never by CTest.
export default defineConfig({ ...base, testDir: '.', testMatch: 'siege.e2e.ts', testIgnore: [], reporter: [['list']] });
