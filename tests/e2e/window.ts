// The real launcher window, driven through WebKit's WebDriver under a virtual X server.
//
// `startWindowWorld` starts, inside a private D-Bus session and keyring, `xvfb-run WebKitWebDriver`
// and the fake studio service as a program; `openWindow` starts a WebDriver session whose browser
// is quillmoss-launcher-dev with its "--automation" flag, pointed at that service. Closing the
// session ends the launcher; the next session starts a new launcher process with the same data
// folder, web storage and keyring. The system browser is a stand-in that notes the addresses the
// launcher asks it to open.

import {execFile, spawn} from 'node:child_process';
import {mkdir, mkdtemp, readFile, rm, writeFile, chmod} from 'node:fs/promises';
import {createServer} from 'node:net';
import {tmpdir} from 'node:os';
import path from 'node:path';
import {promisify} from 'node:util';
import {firstLine, spawnWithKeyring, stopGroup, until} from './harness';

const run = promisify(execFile);
const buildDir = process.env.QMX_BUILD_DIR!;
const elementKey = 'element-6066-11e4-a52e-4f735466cecf';

function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.listen(0, '127.0.0.1', () => {
      const port = (server.address() as {port: number}).port;
      server.close(() => resolve(port));
    });
    server.on('error', reject);
  });
}

export class Session {
  constructor(
    private readonly driver: string,
    readonly id: string,
  ) {}

  async command<T>(method: string, route: string, body?: unknown): Promise<T> {
    const response = await fetch(`${this.driver}/session/${this.id}${route}`, {
      method,
      headers: {'Content-Type': 'application/json'},
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(60_000),
    });
    const answer = (await response.json()) as {
      value: T &
        {
          error?: string;
          message?: string
        },
    };
    if (!response.ok) throw new Error(`${route}: ${answer.value.error}: ${answer.value.message}`);
    return answer.value;
  }

  // Runs a function body in the page; `arguments` holds `args`.
  script<T>(body: string, ...args: unknown[]): Promise<T> {
    return this.command<T>('POST', '/execute/sync', {script: body, args});
  }

  // Like `script`, but the body calls `arguments[arguments.length - 1]` with its result.
  asyncScript<T>(body: string, ...args: unknown[]): Promise<T> {
    return this.command<T>('POST', '/execute/async', {script: body, args});
  }

  async find(selector: string): Promise<string|undefined> {
    const found = await this.command<Record<string, string>[]>('POST', '/elements', {
      using: 'css selector',
      value: selector,
    });
    return found.length ? found[0][elementKey] : undefined;
  }

  waitFor(selector: string, limit?: number): Promise<string> {
    return until(`"${selector}"`, () => this.find(selector), limit);
  }

  async click(selector: string): Promise<void> {
    const element = await this.waitFor(selector);
    await this.command('POST', `/element/${element}/click`, {});
  }

  async text(selector: string): Promise<string> {
    const element = await this.waitFor(selector);
    return this.command<string>('GET', `/element/${element}/text`);
  }

  // A screenshot of the page after two animation frames, so that it shows the latest paint.
  async screenshot(file: string): Promise<void> {
    await this.asyncScript<null>(
      'const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(null)));',
    );
    const png = await this.command<string>('GET', '/screenshot');
    await writeFile(file, Buffer.from(png, 'base64'));
  }

  close(): Promise<unknown> {
    return fetch(`${this.driver}/session/${this.id}`, {method: 'DELETE', signal: AbortSignal.timeout(30_000)});
  }
}

export interface WindowWorld {
  root: string;
  service: {root: string; host: string; ca: string; token: string};
  // A WebDriver session with a new launcher process.
  openWindow(): Promise<Session>;
  // The addresses the launcher asked the system browser to open.
  opened(): Promise<string[]>;
  close(): Promise<void>;
}

// A stand-in system browser: a desktop entry for web addresses whose program appends each address
// to a file.
async function recordingBrowser(home: string): Promise<string> {
  const opened = path.join(home, 'opened.txt');
  const recorder = path.join(home, 'record-url');
  await mkdir(path.join(home, 'data', 'applications'), {recursive: true});
  await mkdir(path.join(home, 'config'), {recursive: true});
  await writeFile(recorder, `#!/bin/sh\necho "$1" >> '${opened}'\n`);
  await chmod(recorder, 0o755);
  await writeFile(
    path.join(home, 'data', 'applications', 'qmx-test-browser.desktop'),
    `[Desktop Entry]\nType=Application\nName=Test browser\nExec=${recorder} %u\n` +
      'MimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n',
  );
  await writeFile(
    path.join(home, 'config', 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/http=qmx-test-browser.desktop\nx-scheme-handler/https=qmx-test-browser.desktop\n',
  );
  return opened;
}

export async function startWindowWorld(servicePollsBeforePairing: number): Promise<WindowWorld> {
  const root = await mkdtemp(path.join(tmpdir(), 'qmx-window-'));
  const home = path.join(root, 'home');
  const opened = await recordingBrowser(home);

  const service = spawn(
    path.join(buildDir, 'qmx-fake-service'),
    ['--demo', '--pair-polls', String(servicePollsBeforePairing)],
    {detached: true, stdio: ['ignore', 'pipe', 'inherit']},
  );
  const serviceInfo = JSON.parse(await firstLine(service, 'qmx-fake-service')) as WindowWorld['service'];

  const port = await freePort();
  // The keyring wrapper sets its own XDG folders for the keyring daemon; the launcher gets the
  // test's (web storage, the stand-in browser) through env.
  const env = {
    HOME: home,
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
    QMX_DEV_SERVER: serviceInfo.host,
    QMX_DEV_CA_FILE: serviceInfo.ca,
    QMX_DEV_DATA_DIR: path.join(home, 'app'),
  };
  const driver = spawnWithKeyring(
    [
      'env',
      ...Object.entries(env).map(([k, v]) => `${k}=${v}`),
      'xvfb-run',
      '-a',
      '-s',
      '-screen 0 1920x1080x24',
      'WebKitWebDriver',
      `--port=${port}`,
    ],
    'ignore',
  );
  const address = `http://127.0.0.1:${port}`;
  await until('WebKitWebDriver', async () => {
    const status = await fetch(`${address}/status`, {signal: AbortSignal.timeout(2000)});
    return status.ok ? true : undefined;
  });

  return {
    root,
    service: serviceInfo,
    async openWindow() {
      const response = await fetch(`${address}/session`, {
        method: 'POST',
        headers: {'Content-Type': 'application/json'},
        body: JSON.stringify({
          capabilities: {
            alwaysMatch: {
              'webkitgtk:browserOptions':
                {binary: path.join(buildDir, 'quillmoss-launcher-dev'), args: ['--automation']},
            },
          },
        }),
        signal: AbortSignal.timeout(60_000),
      });
      const answer = (await response.json()) as {value: {sessionId?: string; message?: string}};
      if (!response.ok || !answer.value.sessionId) throw new Error(`no WebDriver session: ${answer.value.message}`);
      return new Session(address, answer.value.sessionId);
    },
    async opened() {
      const text = await readFile(opened, 'utf8').catch(() => '');
      return text.split('\n').filter(Boolean);
    },
    async close() {
      await stopGroup(driver);
      await stopGroup(service);
      await rm(root, {recursive: true, force: true});
    },
  };
}

// The colour of one pixel of a PNG file, as [r, g, b].
export async function pixel(file: string, x: number, y: number): Promise<[number, number, number]> {
  const {stdout} = await run('convert', [
    file,
    '-format',
    `%[fx:int(255*p{${x},${y}}.r)],%[fx:int(255*p{${x},${y}}.g)],%[fx:int(255*p{${x},${y}}.b)]`,
    'info:',
  ]);
  const [r, g, b] = stdout.trim().split(',').map(Number);
  return [r, g, b];
}

// The colours of a horizontal run of `width` pixels starting at (x, y).
export async function row(file: string, x: number, y: number, width: number): Promise<[number, number, number][]> {
  const {stdout} = await run('convert', [file, '-crop', `${width}x1+${x}+${y}`, '-depth', '8', 'txt:-']);
  return [...stdout.matchAll(/\((\d+),(\d+),(\d+)/g)].map((m) => [Number(m[1]), Number(m[2]), Number(m[3])]);
}

export function hex(colour: string): [number, number, number] {
  const n = parseInt(colour.replace('#', ''), 16);
  return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
}

// Whether two colours differ by at most `tolerance` in every channel.
export function near(a: [number, number, number], b: [number, number, number], tolerance: number): boolean {
  return a.every((v, i) => Math.abs(v - b[i]) <= tolerance);
}
