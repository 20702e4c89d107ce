// Photographs the demo's launcher window once it shows the sign-in screen, or the shell when a
// sign-in is stored: run on an X display (demo.sh runs it under xvfb-run) with the QMX_DEV_*
// variables set. It starts WebKit's WebDriver, which starts the developer build with its
// "--automation" flag, and asks the page itself what it shows, so that neither the loading screen
// nor a half-painted frame is taken.
//
//   node scripts/demo-shot.mjs LAUNCHER OUTPUT.png
import {spawn} from 'node:child_process';
import {writeFile} from 'node:fs/promises';
import {createServer} from 'node:net';

const [launcher, output] = process.argv.slice(2);
if (!launcher || !output) {
  console.error('usage: node scripts/demo-shot.mjs LAUNCHER OUTPUT.png');
  process.exit(2);
}
const LIMIT_MS = 90_000;
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.listen(0, '127.0.0.1', () => {
      const {port} = server.address();
      server.close(() => resolve(port));
    });
    server.on('error', reject);
  });
}

async function call(url, method = 'GET', body) {
  const response = await fetch(url, {
    method,
    headers: {'Content-Type': 'application/json'},
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(30_000),
  });
  const answer = await response.json();
  if (!response.ok) throw new Error(`${method} ${url}: ${answer.value?.message ?? response.status}`);
  return answer.value;
}

async function until(what, probe) {
  const deadline = Date.now() + LIMIT_MS;
  for (;;) {
    const value = await probe().catch(() => undefined);
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`gave up waiting for ${what}`);
    await sleep(250);
  }
}

// What the page shows: "sign-in" once the sign-in button can be pressed and its logo is drawn,
// "shell" once the sidebar and a view are there, else "" (the loading screen, or nothing yet).
const SHOWN = `
  const pair = document.querySelector('#pair');
  const logo = document.querySelector('.signin-logo');
  if (pair && !pair.disabled && logo && logo.complete) return 'sign-in';
  if (document.querySelector('#sb') && document.querySelector('#ma .view')) return 'shell';
  return '';`;

const port = await freePort();
const driver = spawn('WebKitWebDriver', [`--port=${port}`], {stdio: 'ignore'});
const address = `http://127.0.0.1:${port}`;
let session;
try {
  await until('WebKitWebDriver', async () => (await fetch(`${address}/status`)).ok);
  const started = await call(`${address}/session`, 'POST', {
    capabilities: {alwaysMatch: {'webkitgtk:browserOptions': {binary: launcher, args: ['--automation']}}},
  });
  session = `${address}/session/${started.sessionId}`;
  const shown = await until('the sign-in screen or the shell', () => call(`${session}/execute/sync`, 'POST', {script: SHOWN, args: []}));
  // The fonts and the next two frames, so that the photograph holds the finished paint.
  await call(`${session}/execute/async`, 'POST', {
    script: 'const done = arguments[0]; document.fonts.ready.then(() => requestAnimationFrame(() => requestAnimationFrame(() => done(null))));',
    args: [],
  });
  const png = await call(`${session}/screenshot`);
  await writeFile(output, Buffer.from(png, 'base64'));
  console.log(`demo: the window shows the ${shown === 'shell' ? 'shell' : 'sign-in screen'}`);
} finally {
  if (session) await fetch(session, {method: 'DELETE', signal: AbortSignal.timeout(30_000)}).catch(() => {});
  driver.kill();
}
