// Photographs the demo's launcher window twice: the sign-in screen, then, after pressing "Log in"
// as a member would (the demo service confirms the pairing by itself), the home view with the
// demo games. Run on an X display (demo.sh runs it under xvfb-run, with a keyring and a stand-in
// browser of its own) with the QMX_DEV_* variables set. It starts WebKit's WebDriver, which starts
// the developer build with its "--automation" flag, and asks the page itself what it shows, so
// that neither the loading screen nor a half-painted frame is taken.
//
//   node scripts/demo-shot.mjs LAUNCHER SIGN-IN.png HOME.png
import {spawn} from 'node:child_process';
import {writeFile} from 'node:fs/promises';
import {createServer} from 'node:net';

const [launcher, signinOutput, homeOutput] = process.argv.slice(2);
if (!launcher || !signinOutput || !homeOutput) {
  console.error('usage: node scripts/demo-shot.mjs LAUNCHER SIGN-IN.png HOME.png');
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
// "home" once the shell shows the home view with its game cards and every picture in the window
// has loaded (or failed, and shows its placeholder; pictures below the fold load lazily, so they
// are not waited for), "shell" for another view of the shell, else "" (the loading screen, the
// wait for the pairing, or nothing yet).
const SHOWN = `
  const pair = document.querySelector('#pair');
  const logo = document.querySelector('.signin-logo');
  if (pair && !pair.disabled && logo && logo.complete) return 'sign-in';
  const seen = (img) => {
    const r = img.getBoundingClientRect();
    return r.width > 0 && r.bottom > 0 && r.top < window.innerHeight;
  };
  if (document.querySelector('#sb') && document.querySelector('#ma .view-home .game-card') &&
      [...document.images].filter(seen).every((img) => img.complete)) return 'home';
  if (document.querySelector('#sb') && document.querySelector('#ma .view')) return 'shell';
  return '';`;

// The fonts and the next two frames, so that the photograph holds the finished paint.
async function photograph(session, output) {
  await call(`${session}/execute/async`, 'POST', {
    script: 'const done = arguments[0]; document.fonts.ready.then(() => requestAnimationFrame(() => requestAnimationFrame(() => done(null))));',
    args: [],
  });
  const png = await call(`${session}/screenshot`);
  await writeFile(output, Buffer.from(png, 'base64'));
}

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
  const shows = (wanted) => async () => {
    const shown = await call(`${session}/execute/sync`, 'POST', {script: SHOWN, args: []});
    return wanted.includes(shown) ? shown : undefined;
  };
  // A sign-in kept from an earlier run would skip the sign-in screen; demo.sh gives the launcher
  // a keyring of its own, so it always starts there.
  if ((await until('the sign-in screen', shows(['sign-in', 'home', 'shell']))) !== 'sign-in')
    throw new Error('the launcher started signed in: there is no sign-in screen to photograph');
  await photograph(session, signinOutput);
  console.log('demo: photographed the sign-in screen');
  await call(`${session}/execute/sync`, 'POST', {script: "document.querySelector('#pair').click();", args: []});
  await until('the home view with the demo games', shows(['home']));
  await photograph(session, homeOutput);
  console.log('demo: signed in; photographed the home view');
} finally {
  if (session) await fetch(session, {method: 'DELETE', signal: AbortSignal.timeout(30_000)}).catch(() => {});
  driver.kill();
}
