// The launcher's page in Debian's Chromium against the real native commands.
//
// `startLauncher` gives every test its own world: a qmx-web-bridge (the real dispatcher and the
// shell services, with the fake studio service in process) inside a private D-Bus session and
// keyring, a data folder, a home folder and an installation folder of its own, and a fresh
// browser. The page runs unchanged; only its bridge object talks HTTP to 127.0.0.1 with the
// bridge's random secret instead of using the window's message channel.

import {spawn, type ChildProcess} from 'node:child_process';
import {mkdtemp, mkdir, rm} from 'node:fs/promises';
import {tmpdir} from 'node:os';
import path from 'node:path';
import {createInterface} from 'node:readline';
import {chromium, type Browser, type BrowserContext, type Page} from 'playwright-core';

const buildDir = required('QMX_BUILD_DIR');
const sourceDir = required('QMX_SOURCE_DIR');

function required(name: string): string {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (run the tests through CTest or tests/e2e/run.mjs)`);
  return value;
}

export interface Dirs {
  root: string;
  data: string;     // the launcher's data folder (install index, state)
  home: string;     // what the page is told is the user's home
  install: string;  // where the self-updater believes the launcher is installed
}

export interface ShellLog {
  restartRequested: boolean;
  opened: string[];
  revealed: string[];
  dialogs: Record<string, unknown>[];
  dialogWaiting: boolean;
}

export interface FakeRequest {
  method: string;
  path: string;
  endpoint: string;
  query: string;
  params: Record<string, string>;
  headers: Record<string, string>;
  body: string;
}

// The test side of one bridge: the fake service's test interface and what the shell recorded.
export class Bridge {
  constructor(
    readonly url: string,
    private readonly secret: string,
  ) {}

  private async request(method: string, route: string, body?: unknown): Promise<unknown> {
    const response = await fetch(new URL(route, this.url), {
      method,
      headers: {'X-QMX-Secret': this.secret, 'Content-Type': 'application/json'},
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const answer = (await response.json()) as {
      ok?: unknown;
      err?: string
    };
    if (!response.ok || answer.err !== undefined) throw new Error(`${route}: ${answer.err ?? response.status}`);
    return answer.ok ?? answer;
  }

  // One call of the fake service: "add_game", "add_fault", "set_raw", "requests", ...
  fake<T = unknown>(call: string, args: Record<string, unknown> = {}): Promise<T> {
    return this.request('POST', '/__test/fake', {call, ...args}) as Promise<T>;
  }

  async requests(endpoint?: string): Promise<FakeRequest[]> {
    const all = await this.fake<FakeRequest[]>('requests');
    return endpoint === undefined ? all : all.filter((r) => r.endpoint === endpoint || r.path.startsWith(endpoint));
  }

  shell(): Promise<ShellLog> {
    return this.request('GET', '/__test/shell') as Promise<ShellLog>;
  }

  // The folder dialog's answer: a path, or null for Cancel.
  answerDialog(answer: string|null): Promise<unknown> {
    return this.request('POST', '/__test/dialog', {answer});
  }

  // Opening an address fails with `text` from now on (no browser on the system); null opens again.
  openerFails(text: string|null): Promise<unknown> {
    return this.request('POST', '/__test/opener', {fails: text});
  }

  // A fresh launcher process behind the same address (data folder and keyring stay).
  restart(): Promise<unknown> {
    return this.request('POST', '/__test/restart');
  }

  initScript(): Promise<string> {
    return fetch(new URL('/__qmx/init.js', this.url), {headers: {'X-QMX-Secret': this.secret}}).then((r) => {
      if (!r.ok) throw new Error(`init.js: ${r.status}`);
      return r.text();
    });
  }

  // A request without the secret, for the test that the bridge refuses it.
  static unauthenticated(url: string, route: string, init: RequestInit = {}): Promise<Response> {
    return fetch(new URL(route, url), init);
  }
}

export interface Launcher {
  bridge: Bridge;
  dirs: Dirs;
  browser: Browser;
  context: BrowserContext;
  page: Page;
  // Loads the launcher's page (after the test has set up the fake service).
  open(): Promise<Page>;
  // Restarts the launcher: a fresh native process state, then the page loads again.
  restartLauncher(): Promise<void>;
  close(): Promise<void>;
}

export interface LaunchOptions {
  viewport?: {width: number; height: number};
}

// Starts `command` inside a private D-Bus session and keyring, in a process group of its own so
// that `stopGroup` ends the program together with its session bus and keyring daemon.
export function spawnWithKeyring(
  command: string[],
  stdout: 'pipe'|'ignore',
  env: NodeJS.ProcessEnv = process.env,
): ChildProcess {
  return spawn(path.join(sourceDir, 'tests/auth/with-keyring.sh'), command, {
    detached: true,
    stdio: ['ignore', stdout, 'inherit'],
    env,
  });
}

// A started program's first line of output, which tells where it serves; fails when the program
// ends first.
export function firstLine(child: ChildProcess, name: string): Promise<string> {
  const lines = createInterface({input: child.stdout!});
  return new Promise<string>((resolve, reject) => {
    lines.once('line', resolve);
    child.once('exit', (code) => reject(new Error(`${name} ended (${code}) before it was ready`)));
  });
}

// Ends a program started in a process group of its own, with everything it started.
export async function stopGroup(child: ChildProcess): Promise<void> {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const ended = new Promise<void>((resolve) => child.once('exit', () => resolve()));
  try {
    process.kill(-child.pid!, 'SIGTERM');
  } catch {
    return;
  }
  await ended;
}

async function startBridge(dirs: Dirs): Promise<{child: ChildProcess; url: string; secret: string}> {
  const child = spawnWithKeyring(
    [
      path.join(buildDir, 'qmx-web-bridge'),
      '--data-dir',
      dirs.data,
      '--home',
      dirs.home,
      '--install-dir',
      dirs.install,
    ],
    'pipe',
    {...process.env, HOME: dirs.home},
  );
  const started = JSON.parse(await firstLine(child, 'qmx-web-bridge')) as {
    url: string;
    secret: string
  };
  return {child, ...started};
}

export async function startLauncher(options: LaunchOptions = {}): Promise<Launcher> {
  const root = await mkdtemp(path.join(tmpdir(), 'qmx-e2e-'));
  const dirs: Dirs = {
    root,
    data: path.join(root, 'data'),
    home: path.join(root, 'home'),
    install: path.join(root, 'app'),
  };
  for (const dir of [dirs.data, dirs.home, dirs.install]) await mkdir(dir, {recursive: true});

  const started = await startBridge(dirs);
  const bridge = new Bridge(started.url, started.secret);
  const browser = await chromium.launch({executablePath: '/usr/bin/chromium', headless: true});
  const context = await browser.newContext({
    viewport: options.viewport ?? {width: 1380, height: 880},
  });
  await context.addCookies([{name: 'qmx_secret', value: started.secret, url: started.url, httpOnly: true}]);
  await context.addInitScript({content: await bridge.initScript()});
  // A whole boot (keyring, service calls, first paint) on a loaded two-core machine can take longer
  // than Playwright's default of 30 s; a wait still ends with a clear time-out, only later.
  context.setDefaultTimeout(60_000);
  const page = await context.newPage();
  page.on('pageerror', (error) => console.error(`page error: ${error.message}`));

  const launcher: Launcher = {
    bridge,
    dirs,
    browser,
    context,
    page,
    async open() {
      await page.goto(started.url);
      return page;
    },
    async restartLauncher() {
      await bridge.restart();
      await page.reload();
    },
    async close() {
      await browser.close().catch(() => {});
      await stopGroup(started.child);
      await rm(root, {recursive: true, force: true});
    },
  };
  return launcher;
}

const sleep = (ms: number) => new Promise((done) => setTimeout(done, ms));

// Waits for `probe` to give something other than undefined; fails naming `what` after `limit` ms.
export async function until<T>(what: string, probe: () => Promise<T|undefined>, limit = 30_000): Promise<T> {
  const deadline = Date.now() + limit;
  for (;;) {
    const value = await probe().catch(() => undefined);
    if (value !== undefined) return value;
    if (Date.now() > deadline) throw new Error(`gave up waiting for ${what}`);
    await sleep(100);
  }
}

// Runs `body` with a fresh launcher and always cleans up after it.
export async function withLauncher(
  body: (launcher: Launcher) => Promise<void>,
  options: LaunchOptions = {},
): Promise<void> {
  const launcher = await startLauncher(options);
  try {
    await body(launcher);
  } finally {
    await launcher.close();
  }
}
