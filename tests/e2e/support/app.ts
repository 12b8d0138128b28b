import { type ChildProcess, spawn } from 'node:child_process';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import type { Page } from '@playwright/test';

// One test's back end: its own fake web service and the real program in bridge test mode, both
// on free loopback ports, with a fresh data folder under build/test-work.

export interface FakeService {
  apiUrl: string; // http://127.0.0.1:PORT/api
  storageUrl: string;
  controlUrl: string;
  token: string; // the seeded default user's token
}

export type Envelope = { ok: true; value: unknown } | { ok: false; error: unknown };

export type DialogKind = 'ask' | 'open' | 'folder';

export interface BridgeState {
  event_streams: number;
  pending_dialogs: { id: number; kind: DialogKind; details: Record<string, unknown> }[];
  dialogs: { id: number; kind: DialogKind; details: Record<string, unknown> }[];
  opened: { launched: string[]; shown: string[] };
  /** Held commands and how many of their calls wait. */
  held_calls: Record<string, number>;
}

export interface AppOptions {
  /**
   * 'program': the program with the real interface (default); 'fixture': with the test page;
   * 'kit': with the interface built for browser tests (the widget kit page at /__kit, the shell
   * client as `window.__tovrelShell`).
   */
  binary?: 'program' | 'fixture' | 'kit';
  /** A seed document for the fake service (its --seed format: users, targets, folders, media). */
  seed?: unknown;
  /** More environment for the program. */
  env?: Record<string, string>;
  /** Program arguments (e.g. ['--upload', path]); test mode comes from TOVREL_BRIDGE_TEST. */
  args?: string[];
}

const STARTUP_TIMEOUT_MS = 30_000;

const BINARIES = {
  program: 'TOVREL_UPLOADER_BIN',
  fixture: 'TOVREL_UPLOADER_FIXTURE_BIN',
  kit: 'TOVREL_UPLOADER_KIT_BIN',
} as const;

function required(name: string): string {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (run the browser tests through tests/e2e/run)`);
  return value;
}

/** Starts a program and waits for the first stdout line that `parse` accepts. */
function startProcess<T>(
  name: string,
  bin: string,
  args: string[],
  env: NodeJS.ProcessEnv,
  logFile: string,
  parse: (line: string) => T | undefined,
): Promise<{ child: ChildProcess; value: T; output: () => string }> {
  return new Promise((resolve, reject) => {
    const child = spawn(bin, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    let pending = '';
    let settled = false;
    const timer = setTimeout(() => fail(new Error(`${name} did not start in time:\n${output}`)), STARTUP_TIMEOUT_MS);
    const fail = (error: Error) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      child.kill('SIGKILL');
      reject(error);
    };
    const onData = (chunk: Buffer) => {
      const text = chunk.toString('utf8');
      output += text;
      writeFileSync(logFile, output);
      if (settled) return;
      pending += text;
      let newline: number;
      while ((newline = pending.indexOf('\n')) >= 0) {
        const line = pending.slice(0, newline).trim();
        pending = pending.slice(newline + 1);
        const value = parse(line);
        if (value !== undefined) {
          settled = true;
          clearTimeout(timer);
          resolve({ child, value, output: () => output });
          return;
        }
      }
    };
    child.stdout!.on('data', onData);
    child.stderr!.on('data', (chunk: Buffer) => {
      output += chunk.toString('utf8');
      writeFileSync(logFile, output);
    });
    child.on('error', (e) => fail(e));
    child.on('exit', (code, signal) => fail(new Error(`${name} ended before it was ready (${code ?? signal}):\n${output}`)));
  });
}

function jsonLine<T>(key?: string) {
  return (line: string): T | undefined => {
    if (!line.startsWith('{')) return undefined;
    try {
      const parsed = JSON.parse(line);
      return (key ? parsed[key] : parsed) ?? undefined;
    } catch {
      return undefined;
    }
  };
}

function stopProcess(child: ChildProcess, timeoutMs = 10_000): Promise<number | null> {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve(child.exitCode);
  return new Promise((resolve) => {
    const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
    child.once('exit', (code) => {
      clearTimeout(timer);
      resolve(code);
    });
    child.kill('SIGTERM');
  });
}

export class RunningApp {
  /** http://127.0.0.1:PORT, the page's origin. */
  readonly origin: string;
  readonly port: number;
  /** The per-run secret (X-Tovrel-Bridge header, or the cookie `cookie`). */
  readonly secret: string;
  readonly cookie: string;
  /** The program's data folder (XDG_DATA_HOME/com.tovrel.desktop-uploader). */
  readonly appDataDir: string;
  /** Where the test may put files of its own (photos to monitor, ...). */
  readonly filesDir: string;
  private launchUrl: string | undefined;

  constructor(
    readonly dir: string,
    readonly service: FakeService,
    private readonly program: ChildProcess,
    private readonly fake: ChildProcess,
    bridge: { url: string; origin: string; port: number; secret: string; cookie: string },
    private readonly output: () => string,
  ) {
    this.origin = bridge.origin;
    this.port = bridge.port;
    this.secret = bridge.secret;
    this.cookie = bridge.cookie;
    this.launchUrl = bridge.url;
    this.appDataDir = path.join(dir, 'data', 'com.tovrel.desktop-uploader');
    this.filesDir = path.join(dir, 'files');
  }

  /** Opens a path of the interface in the page; the first visit goes through the launch address. */
  async open(page: Page, pathname = '/'): Promise<void> {
    if (this.launchUrl) {
      const url = this.launchUrl;
      this.launchUrl = undefined;
      await page.goto(url);
      if (pathname === '/') return;
    }
    await page.goto(this.origin + pathname);
  }

  /** The program's standard output and error so far. */
  log(): string {
    return this.output();
  }

  /** The program's exit status once it has ended (null when killed by a signal). */
  exited(timeoutMs = 10_000): Promise<number | null> {
    if (this.program.exitCode !== null || this.program.signalCode !== null) {
      return Promise.resolve(this.program.exitCode);
    }
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('the program did not end')), timeoutMs);
      this.program.once('exit', (code) => {
        clearTimeout(timer);
        resolve(code);
      });
    });
  }

  private async request(method: string, route: string, body?: unknown): Promise<{ status: number; body: unknown }> {
    const response = await fetch(this.origin + route, {
      method,
      headers: { 'X-Tovrel-Bridge': this.secret, 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await response.text();
    let parsed: unknown = text;
    try {
      parsed = JSON.parse(text);
    } catch {
      // not JSON: kept as text
    }
    return { status: response.status, body: parsed };
  }

  /** A command through the bridge, from the test itself (not the page). */
  async ipc(cmd: string, args: Record<string, unknown> = {}): Promise<Envelope> {
    const { status, body } = await this.request('POST', '/__ipc', { cmd, args });
    if (status !== 200) throw new Error(`/__ipc answered ${status}: ${JSON.stringify(body)}`);
    return body as Envelope;
  }

  /**
   * The fake service's control endpoint: GET with no body (`requests?route=...`), else POST
   * (`faults`, `revoke`, `version-info`, `shapes`, ...). Answers the parsed reply.
   */
  async control(route: string, body?: unknown): Promise<unknown> {
    const response = await fetch(`${this.service.controlUrl}/${route}`, {
      method: body === undefined ? 'GET' : 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await response.text();
    if (!response.ok) throw new Error(`fake service control ${route} answered ${response.status}: ${text}`);
    return JSON.parse(text);
  }

  async state(): Promise<BridgeState> {
    return (await this.request('GET', '/__test/state')).body as BridgeState;
  }

  /** Sends an event to the pages as the back end would (system:disk_full, navigate-to-queue, ...). */
  async emit(event: string, payload: unknown = null): Promise<void> {
    await this.expectOk(this.request('POST', '/__test/emit', { event, payload }));
  }

  /** Calls of `cmd` wait before they run until release(cmd); state().held_calls counts them. */
  async hold(cmd: string): Promise<void> {
    await this.expectOk(this.request('POST', '/__test/hold', { cmd }));
  }

  async release(cmd: string): Promise<void> {
    await this.expectOk(this.request('POST', '/__test/release', { cmd }));
  }

  /** Files dropped on the window, as the shell reports them. */
  async drop(paths: string[]): Promise<void> {
    await this.expectOk(this.request('POST', '/__test/drop', { paths }));
  }

  /**
   * The answer to the oldest waiting dialog of the kind, or to the next one: ask true/false;
   * open null, a path or a list; folder null (cancel) or a path.
   */
  async answerDialog(kind: DialogKind, answer: unknown): Promise<void> {
    await this.expectOk(this.request('POST', '/__test/dialog', { kind, answer }));
  }

  /** Waits until at least `count` pages hold the event stream open. */
  async waitForEventStreams(count = 1, timeoutMs = 10_000): Promise<void> {
    const deadline = Date.now() + timeoutMs;
    while ((await this.state()).event_streams < count) {
      if (Date.now() > deadline) throw new Error(`no ${count} event stream(s) opened`);
      await new Promise((r) => setTimeout(r, 50));
    }
  }

  async stop(): Promise<void> {
    await Promise.all([stopProcess(this.program), stopProcess(this.fake)]);
  }

  private async expectOk(reply: Promise<{ status: number; body: unknown }>): Promise<void> {
    const { status, body } = await reply;
    if (status !== 200) throw new Error(`bridge test route answered ${status}: ${JSON.stringify(body)}`);
  }
}

/** Starts the fake web service and the program for one test, in `dir` (emptied by the caller). */
export async function startApp(dir: string, options: AppOptions = {}): Promise<RunningApp> {
  const dataHome = path.join(dir, 'data');
  const home = path.join(dir, 'home');
  for (const d of [dataHome, home, path.join(dir, 'files'), path.join(dir, 'service')]) mkdirSync(d, { recursive: true });

  const fakeArgs = ['--port', '0', '--storage-dir', path.join(dir, 'service')];
  if (options.seed !== undefined) {
    const seedFile = path.join(dir, 'seed.json');
    writeFileSync(seedFile, JSON.stringify(options.seed));
    fakeArgs.push('--seed', seedFile);
  }
  const fake = await startProcess(
    'the fake service',
    required('TOVREL_FAKE_SERVICE_BIN'),
    fakeArgs,
    { PATH: process.env.PATH },
    path.join(dir, 'fake-service.log'),
    jsonLine<{ api_url: string; storage_url: string; control_url: string; token: string }>(),
  );

  const bin = required(BINARIES[options.binary ?? 'program']);
  if (!existsSync(bin)) throw new Error(`${bin} is missing (scripts/build builds it)`);
  // No display, no session bus: the bridge, and the token in its file.
  const env: NodeJS.ProcessEnv = {
    PATH: process.env.PATH,
    HOME: home,
    XDG_DATA_HOME: dataHome,
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_RUNTIME_DIR: path.join(home, 'runtime'),
    TOVREL_API_URL: fake.value.api_url,
    TOVREL_BRIDGE_TEST: '1',
    NO_PROXY: '127.0.0.1,localhost',
    TOVREL_LOG: 'info',
    LANG: 'C.UTF-8',
    ...options.env,
  };
  mkdirSync(env.XDG_RUNTIME_DIR!, { recursive: true, mode: 0o700 });
  let program;
  try {
    program = await startProcess(
      'the program',
      bin,
      options.args ?? [],
      env,
      path.join(dir, 'program.log'),
      jsonLine<{ url: string; origin: string; port: number; secret: string; cookie: string }>('bridge'),
    );
  } catch (e) {
    await stopProcess(fake.child);
    throw e;
  }
  return new RunningApp(
    dir,
    {
      apiUrl: fake.value.api_url,
      storageUrl: fake.value.storage_url,
      controlUrl: fake.value.control_url,
      token: fake.value.token,
    },
    program.child,
    fake.child,
    program.value,
    program.output,
  );
}
