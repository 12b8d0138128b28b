import { type ChildProcess, spawn } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import type { Page } from '@playwright/test';
import { expect, test } from '../../tests/e2e/support/fixtures';
import type { RunningApp } from '../../tests/e2e/support/app';
import { submitSignIn } from '../../tests/e2e/support/sign-in';

// What other local processes on the bridge's port do to an open page: its sign-in and a call
// with the secret, timed alone and under each load of siege.py; the program's memory around a
// header flood. Prints one line per figure.

const ana = { id: 2001, nome: 'Ana Fotógrafa', email: 'ana@estudio.com.br', password: 'senha-forte-1' };
test.use({ appOptions: { seed: { users: [ana], targets: [{ id: '7301', kind: 'album', title: 'Casamento' }] } } });
test.setTimeout(15 * 60_000);

function programPid(workDir: string): number {
  const wanted = `XDG_DATA_HOME=${path.join(workDir, 'data')}\0`;
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (readFileSync(`/proc/${entry}/environ`, 'utf8').includes(wanted) &&
          readFileSync(`/proc/${entry}/cmdline`, 'utf8').includes('tovrel-uploader')) return Number(entry);
    } catch {
      // gone meanwhile
    }
  }
  throw new Error('the program is not running');
}

function rssMiB(pid: number): number {
  const kib = Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))![1]);
  return Math.round(kib / 102.4) / 10;
}

// How long one step may take before it counts as "never" (-1).
const limit = Number(process.env.SIEGE_LIMIT_MS ?? 60_000);
const rounds = Number(process.env.SIEGE_ROUNDS ?? 3);

async function signInMs(app: RunningApp, page: Page): Promise<number> {
  const began = Date.now();
  try {
    await page.goto(app.origin + '/', { timeout: limit });
    await submitSignIn(page, ana);
    await expect(page.getByRole('heading', { name: 'Álbuns' })).toBeVisible({ timeout: limit });
  } catch {
    return -1;
  }
  const took = Date.now() - began;
  await page.getByRole('button', { name: 'Menu do usuário' }).click({ timeout: limit });
  await page.getByRole('menuitem', { name: 'Sair' }).click({ timeout: limit });
  await expect(page.getByRole('button', { name: 'Entrar' })).toBeVisible({ timeout: limit });
  return took;
}

async function callMs(app: RunningApp): Promise<number> {
  const began = Date.now();
  const reply = await Promise.race([app.ipc('get_system_info'), new Promise<null>((r) => setTimeout(() => r(null), limit))]);
  return reply?.ok ? Date.now() - began : -1;
}

function siege(port: number, mode: string, count: number): ChildProcess {
  return spawn('python3', [path.join(__dirname, 'siege.py'), String(port), mode, String(count)], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
}

async function ended(child: ChildProcess): Promise<string> {
  let out = '';
  child.stdout!.on('data', (d: Buffer) => (out += d.toString()));
  if (child.exitCode === null) child.kill('SIGTERM');
  await new Promise((resolve) => child.once('exit', resolve));
  return out.trim();
}

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

test('the page under siege', async ({ app, page, workDir }) => {
  await app.open(page);
  await signInMs(app, page);  // warm
  const pid = programPid(workDir);
  const measure = async (label: string) => {
    const signIns: number[] = [];
    const calls: number[] = [];
    for (let i = 0; i < rounds; i++) {
      calls.push(await callMs(app));
      signIns.push(await signInMs(app, page));
    }
    console.log(`${label}: sign-in ${signIns.join('/')} ms (median ${median(signIns)}), call ${calls.join('/')} ms, rss ${rssMiB(pid)} MiB`);
  };
  await measure('baseline');
  // SIEGE_MODES=hammer,flood: only those.
  const only = process.env.SIEGE_MODES?.split(',');
  const loads = [['trickle', 1000], ['idle', 1000], ['kept', 64], ['hammer', 64]] as const;
  for (const [mode, count] of loads.filter(([m]) => !only || only.includes(m))) {
    const child = siege(app.port, mode, count);
    await new Promise((r) => setTimeout(r, 6000));  // every connection open and settled
    await measure(`${mode} ${count}`);
    console.log(`  siege: ${await ended(child)}`);
  }
  if (only && !only.includes('flood')) return;
  const before = rssMiB(pid);
  const flood = siege(app.port, 'flood', 94);
  await new Promise((resolve) => flood.once('exit', resolve));
  await new Promise((r) => setTimeout(r, 2000));
  console.log(`flood 94 MB: rss ${before} -> ${rssMiB(pid)} MiB`);
  await measure('after the flood');
});
