// What the browser tests stand on: the real engine started on a free loopback port, Debian's
// chromium driven by playwright-core, pseudo-terminal pairs made by socat, and waiting for a
// condition with a generous bound instead of sleeping.

import { type ChildProcess, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { type Browser, type BrowserContext, chromium, type Locator, type Page } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const UI_DIR = resolve(here, '../..');
export const REPO = resolve(UI_DIR, '..');
export const ARTEFACTS = resolve(UI_DIR, 'test-results');
const ENGINE = process.env.TOLVANE_BIN ?? resolve(REPO, 'build/test/app/tolvane');
/** The independent Modbus TCP client built with the C++ tests (tests/tools/modbus_client.cpp). */
const MODBUS_CLIENT = process.env.TOLVANE_MODBUS_CLIENT ?? resolve(dirname(ENGINE), '../tests/tolvane_modbus_client');
/**
 * The engine keeps its files in `data` beside the source tree (the same folder `scripts/run`
 * uses); the test run sets aside what is there and puts it back afterwards (global-setup.ts).
 */
export const DATA = resolve(REPO, 'data');
const CHROMIUM = process.env.TOLVANE_CHROMIUM ?? '/usr/bin/chromium';

/** Waits until `check` returns a value other than false, null or undefined; fails after `ms`. */
export async function waitFor<T>(what: string, check: () => T | Promise<T>, ms = 15_000): Promise<NonNullable<T>> {
  const deadline = Date.now() + ms;
  let last: unknown;
  for (;;) {
    try {
      const v = await check();
      if (v !== false && v !== null && v !== undefined) return v as NonNullable<T>;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) throw new Error(`Gave up waiting ${ms} ms for ${what}${last ? `: ${String(last)}` : ''}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

export function freePort(): Promise<number> {
  return new Promise((resolvePort, reject) => {
    const server = createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const address = server.address();
      server.close(() => resolvePort(typeof address === 'object' && address ? address.port : 0));
    });
  });
}

export class Engine {
  private process: ChildProcess | null = null;
  output = '';
  /** `env` is laid over this process's environment for the engine (a desktop session or none). */
  constructor(readonly port: number, readonly env: Record<string, string> = {}) {}

  get url() {
    return `http://127.0.0.1:${this.port}/`;
  }

  /** The running engine's process id (for what the kernel tells about it, or limits to set on it). */
  get pid(): number | undefined {
    return this.process?.pid ?? undefined;
  }

  /**
   * A new engine, whose simulator (and plant) starts from its defaults whatever an earlier test
   * left in the data folder; `start()` again on the same engine is a restart that finds what it kept.
   */
  static async start(port?: number, env?: Record<string, string>): Promise<Engine> {
    const engine = new Engine(port ?? (await freePort()), env);
    rmSync(join(DATA, 'simulator.json'), { force: true });
    rmSync(join(DATA, 'plant.json'), { force: true });
    await engine.start();
    return engine;
  }

  async start() {
    if (!existsSync(ENGINE)) throw new Error(`No engine at ${ENGINE}: build the tolvane target first (or set TOLVANE_BIN).`);
    const child = spawn(ENGINE, ['--api-only', '--port', String(this.port)], {
      stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, ...this.env },
    });
    child.stdout!.on('data', (d) => (this.output += d));
    child.stderr!.on('data', (d) => (this.output += d));
    this.process = child;
    await waitFor(`the engine on port ${this.port}`, async () => {
      if (child.exitCode !== null) throw new Error(`the engine exited: ${this.output}`);
      return (await fetch(`${this.url}api/modbus/state`)).ok;
    }, 20_000);
  }

  async stop() {
    const child = this.process;
    this.process = null;
    if (!child || child.exitCode !== null) return;
    const gone = new Promise((r) => child.once('exit', r));
    child.kill('SIGKILL');
    await gone;
  }

  async api<T = any>(method: string, path: string, body?: unknown): Promise<{ status: number; json: T }> {
    const response = await fetch(`${this.url}api/modbus${path}`, {
      method,
      headers: body === undefined ? undefined : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await response.text();
    return { status: response.status, json: (text ? JSON.parse(text) : null) as T };
  }
}

/** What most test files share: one engine and one browser, for all of the file's tests. */
export interface Rig {
  engine: Engine;
  browser: Browser;
}

/** Starts a new engine (`env` added to its environment) and a browser. */
export async function startRig(env?: Record<string, string>): Promise<Rig> {
  const engine = await Engine.start(undefined, env);
  try {
    return { engine, browser: await launch() };
  } catch (error) {
    await engine.stop();
    throw error;
  }
}

/**
 * Stops whatever of a rig was started, `before` first (a failure there does not keep the rest
 * running: a test may have left the engine in any state).
 */
export async function stopRig(rig: Partial<Rig>, before?: (engine: Engine) => Promise<unknown>) {
  if (rig.engine && before) await before(rig.engine).catch(() => undefined);
  await rig.browser?.close();
  await rig.engine?.stop();
}

export interface Session {
  browser: Browser;
  context: BrowserContext;
  page: Page;
  errors: string[];
}

export async function launch(): Promise<Browser> {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

/**
 * A fresh page (its own browser storage) on the engine's page. Unless `keepWorkspace`, the page
 * is handed a workspace that holds nothing when it asks for the saved one, so it starts with
 * its defaults whatever an earlier test left (or is still writing) in the engine's file.
 */
export async function openPage(
  browser: Browser,
  engine: Engine,
  options: { width?: number; height?: number; colorScheme?: 'light' | 'dark'; keepWorkspace?: boolean } = {},
): Promise<Session> {
  const context = await browser.newContext({
    viewport: { width: options.width ?? 1280, height: options.height ?? 840 },
    colorScheme: options.colorScheme ?? 'light',
    acceptDownloads: true,
  });
  if (!options.keepWorkspace) {
    const { folder } = (await engine.api('GET', '/workspace')).json;
    await context.route('**/api/modbus/workspace', (route) =>
      route.request().method() === 'GET' ? route.fulfill({ json: { workspace: {}, folder } }) : route.continue());
  }
  const page = await context.newPage();
  const errors: string[] = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(engine.url);
  await page.locator('.app[data-live="yes"]').waitFor();
  return { browser, context, page, errors };
}

export async function screenshot(page: Page, name: string) {
  const dir = join(ARTEFACTS, 'screens');
  mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: join(dir, `${name}.png`) });
}

/** Connects from the connection bar to the demo line and waits for the pill to say so. */
export async function connectDemo(page: Page) {
  // Only once the first state is in does the bar show what the engine has open.
  await page.locator('.app[data-live="yes"]').waitFor();
  await page.getByLabel('Kind of line').selectOption('demo');
  const connect = page.getByRole('button', { name: /^(Connect|Reconnect with these settings)$/ });
  // A page opened while the engine is on the demo line already shows no connect button.
  if (await connect.count()) await connect.click();
  await page.locator('.pill[data-status="connected"]').waitFor({ timeout: 15_000 });
}

/** Connects the page's own master to a Modbus TCP server on a loopback port, from the bar. */
export async function connectTcp(page: Page, port: number) {
  const bar = page.locator('.bar');
  await bar.getByLabel('Kind of line').selectOption('tcp');
  await bar.getByLabel('Host').fill('127.0.0.1');
  await bar.getByLabel('TCP port', { exact: true }).fill(String(port));
  await bar.getByLabel('TCP port', { exact: true }).press('Tab');
  await page.getByRole('button', { name: /^(Connect|Reconnect with these settings)$/ }).click();
  await page.locator('.pill[data-status="connected"]').waitFor();
}

/** Starts the simulator from its view, as Modbus TCP on a loopback port; its settings region. */
export async function startSimulatorOnTcp(page: Page, port: number, extra: { size?: string } = {}) {
  await page.getByRole('button', { name: 'Simulator', exact: true }).click();
  const settings = page.getByRole('region', { name: 'Simulator settings' });
  await settings.getByLabel('Kind of slave').selectOption('tcp');
  await settings.getByLabel('Simulator TCP port').fill(String(port));
  await settings.getByLabel('Simulator TCP port').press('Tab');
  await settings.getByLabel('Listen on').selectOption('127.0.0.1');
  if (extra.size) {
    await settings.getByLabel('Table size').fill(extra.size);
    await settings.getByLabel('Table size').press('Tab');
  }
  await settings.getByRole('button', { name: /Start|Restart/ }).click();
  await hasText(settings.locator('.pill'), 'Running');
  await hasText(settings.getByTestId('sim-label'), `TCP port ${port} on this PC only (Modbus TCP)`);
  return settings;
}

/** Waits until the element's text matches (a text is looked for inside it). */
export async function hasText(locator: Locator, expected: string | RegExp, ms = 15_000): Promise<string> {
  let text = '';
  try {
    await waitFor(`text ${expected}`, async () => {
      text = (await locator.first().innerText({ timeout: 1000 })).replace(/\s+/g, ' ').trim();
      return typeof expected === 'string' ? text.includes(expected.replace(/\s+/g, ' ').trim()) : expected.test(text);
    }, ms);
  } catch {
    throw new Error(`Expected ${String(locator)} to show ${expected}, it shows "${text}"`);
  }
  return text;
}

/** Waits until nothing matches the locator. */
export async function isGone(locator: Locator, ms = 15_000) {
  await waitFor(`${String(locator)} to go`, async () => (await locator.count()) === 0, ms);
}

/**
 * Two linked pseudo-terminals made by socat, under stable names in a temporary folder: the
 * far end of a serial adapter. stop() kills socat, as when the adapter is pulled out.
 */
export class PtyPair {
  private dir = mkdtempSync(join(tmpdir(), 'tolvane-pty-'));
  private child: ChildProcess | null = null;
  readonly a = join(this.dir, 'a');
  readonly b = join(this.dir, 'b');

  async start() {
    this.child = spawn('socat', [`pty,raw,echo=0,link=${this.a}`, `pty,raw,echo=0,link=${this.b}`], { stdio: 'ignore' });
    await waitFor('socat to make its terminals', () => existsSync(this.a) && existsSync(this.b), 10_000);
  }

  async stop() {
    const child = this.child;
    this.child = null;
    if (!child || child.exitCode !== null) return;
    const gone = new Promise((r) => child.once('exit', r));
    // SIGKILL: a killed socat drops its terminals just the same, and never hangs in a handler.
    child.kill('SIGKILL');
    await gone;
    rmSync(this.a, { force: true });
    rmSync(this.b, { force: true });
  }

  async dispose() {
    await this.stop();
    rmSync(this.dir, { recursive: true, force: true });
  }
}

/** Runs the independent Modbus TCP client and returns what it printed. */
export function modbusClient(port: number, unit: number, ...args: (string | number)[]): Promise<{ ok: boolean; values?: number[]; error?: string }> {
  if (!existsSync(MODBUS_CLIENT)) throw new Error(`No Modbus client at ${MODBUS_CLIENT}: build the tolvane_modbus_client target (or set TOLVANE_MODBUS_CLIENT).`);
  return new Promise((resolveRun, reject) => {
    const child = spawn(MODBUS_CLIENT, ['127.0.0.1', String(port), String(unit), ...args.map(String)], { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout!.on('data', (d) => (out += d));
    child.stderr!.on('data', (d) => (err += d));
    child.on('error', reject);
    child.on('exit', (code) => {
      try {
        resolveRun(JSON.parse(out));
      } catch {
        reject(new Error(`the Modbus client exited with ${code}: ${out}${err}`));
      }
    });
  });
}
