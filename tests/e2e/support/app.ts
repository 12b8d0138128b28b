import { type ChildProcess, spawn } from 'node:child_process';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import net from 'node:net';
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
  logPrefix = '',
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
      writeFileSync(logFile, logPrefix + output);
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
      writeFileSync(logFile, logPrefix + output);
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

type Bridge = { url: string; origin: string; port: number; secret: string };
type ProgramRun = { child: ChildProcess; value: Bridge; output: () => string };

export class RunningApp {
  /** http://127.0.0.1:PORT, the page's origin. */
  origin: string;
  port: number;
  /** The per-run secret, sent as the X-Tovrel-Bridge header (the page keeps it in local storage). */
  secret: string;
  /** The program's data folder (XDG_DATA_HOME/com.tovrel.desktop-uploader). */
  readonly appDataDir: string;
  /** Where the test may put files of its own (photos to monitor, ...). */
  readonly filesDir: string;
  /** The printed one-time address of the current run. */
  launchAddress: string;
  private launchUrl: string | undefined;
  private program: ChildProcess;
  private output: () => string;
  private earlierOutput = '';

  constructor(
    readonly dir: string,
    readonly service: FakeService,
    run: ProgramRun,
    private readonly fake: ChildProcess,
    private readonly startProgram: () => Promise<ProgramRun>,
  ) {
    this.program = run.child;
    this.output = run.output;
    this.origin = run.value.origin;
    this.port = run.value.port;
    this.secret = run.value.secret;
    this.launchUrl = run.value.url;
    this.launchAddress = run.value.url;
    this.appDataDir = path.join(dir, 'data', 'com.tovrel.desktop-uploader');
    this.filesDir = path.join(dir, 'files');
  }

  /** Ends the program with SIGKILL, as a crash or a power cut would, and waits until it is gone. */
  async kill(): Promise<void> {
    const gone = new Promise<void>((resolve) => {
      if (this.program.exitCode !== null || this.program.signalCode !== null) resolve();
      else this.program.once('exit', () => resolve());
    });
    this.program.kill('SIGKILL');
    await gone;
  }

  /**
   * Starts the program again on the same data folder, which keeps its bridge port, so the page's
   * origin and its local storage stay; the next open() goes through the new launch address.
   */
  async restart(): Promise<void> {
    if (this.program.exitCode === null && this.program.signalCode === null) await stopProcess(this.program);
    this.earlierOutput += this.output();
    const run = await this.startProgram();
    this.program = run.child;
    this.output = run.output;
    this.origin = run.value.origin;
    this.port = run.value.port;
    this.secret = run.value.secret;
    this.launchUrl = run.value.url;
    this.launchAddress = run.value.url;
  }

  /**
   * Opens a path of the interface in the page; the first visit goes through the launch address,
   * whose page hands the interface the secret and replaces itself with "/".
   */
  async open(page: Page, pathname = '/'): Promise<void> {
    if (this.launchUrl) {
      const url = this.launchUrl;
      this.launchUrl = undefined;
      await page.goto(url);
      await page.waitForURL(`${this.origin}/`);
      if (pathname === '/') return;
    }
    await page.goto(this.origin + pathname);
  }

  /** The program's standard output and error so far. */
  log(): string {
    return this.earlierOutput + this.output();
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

  private async request(method: string, route: string, body?: unknown, raw = false): Promise<{ status: number; body: unknown }> {
    const response = await fetch(this.origin + route, {
      method,
      headers: { 'X-Tovrel-Bridge': this.secret, 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : raw ? (body as string) : JSON.stringify(body),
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

  /** A body sent as it is to the command route (malformed calls): the status and the parsed reply. */
  ipcRaw(body: string): Promise<{ status: number; body: unknown }> {
    return this.request('POST', '/__ipc', body, true);
  }

  /** A command head announcing `length` bytes of body, none of them sent: the status answered. */
  ipcHead(length: number): Promise<number> {
    const { hostname, port, host } = new URL(this.origin);
    return new Promise((resolve, reject) => {
      let got = '';
      const socket = net.connect(Number(port), hostname, () => {
        socket.write(
          `POST /__ipc HTTP/1.1\r\nHost: ${host}\r\nX-Tovrel-Bridge: ${this.secret}\r\n` +
            `Content-Type: application/json\r\nContent-Length: ${length}\r\n\r\n`,
        );
      });
      socket.setTimeout(60_000, () => socket.destroy(new Error('the bridge did not answer the head')));
      socket.on('data', (chunk: Buffer) => {
        got += chunk.toString('latin1');
        const status = /^HTTP\/1\.1 (\d{3}) /.exec(got);
        if (status) {
          socket.destroy();
          resolve(Number(status[1]));
        }
      });
      socket.on('error', reject);
      socket.on('close', () => reject(new Error(`the bridge closed without a status line: ${got}`)));
    });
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
  // A later run of the program writes its output after the earlier runs' in the same log.
  const logFile = path.join(dir, 'program.log');
  let earlier = '';
  let last: (() => string) | undefined;
  const startProgram = async (): Promise<ProgramRun> => {
    if (last) earlier += last();
    const run = await startProcess('the program', bin, options.args ?? [], env, logFile, jsonLine<Bridge>('bridge'), earlier);
    last = run.output;
    return run;
  };
  let program: ProgramRun;
  try {
    program = await startProgram();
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
    program,
    fake.child,
    startProgram,
  );
}
