// Boot and sign-in in the real page against the real session commands: pairing from the idle
// screen to the shell, a restart while a pairing waits, Cancel, a sign-in the service rejects at
// start, and a start without a calendar.

import assert from 'node:assert/strict';
import {test} from 'node:test';
import {count, signIn, snap, storage} from './flows';
import {withLauncher, type FakeRequest, type Launcher} from './harness';

// The pairing code a poll asked about.
const codeOf = (poll: FakeRequest) => (JSON.parse(poll.body) as {code?: string}).code;

// Opens the page and starts a pairing with `code` that the service leaves unconfirmed.
async function startWaitingPairing(launcher: Launcher, code: string): Promise<void> {
  await launcher.bridge.fake('set_pairing', {pending: 1_000_000, token: 'test-token'});
  await launcher.bridge.fake('set_pair_code', {code});
  const page = await launcher.open();
  await page.click('#pair');
  await page.waitForSelector('#cancel');
}

test('pairing goes from the idle screen through waiting to the shell', async () => {
  await withLauncher(async (launcher) => {
    const {bridge, open} = launcher;
    await bridge.fake('set_pairing', {pending: 2, token: 'test-token'});
    await bridge.fake('set_pair_code', {code: 'QM-4821'});
    const page = await open();

    await page.waitForSelector('#pair');
    assert.equal(await count(bridge, '/library'), 0, 'no catalog request before sign-in');

    await page.click('#pair');
    await page.waitForSelector('#cancel');
    await page.getByText('Waiting for confirmation…').waitFor();
    assert.equal(await storage(page, 'qmx_pair_code'), 'QM-4821');
    await snap(page, 'pairing-waiting');
    const {opened} = await bridge.shell();
    assert.deepEqual(opened, [`https://${(await bridge.fake<{host: string}>('info')).host}/?qmx_pair=QM-4821`]);

    // The fake confirms on the third poll; the page then reloads into the shell.
    await page.waitForSelector('#sb', {timeout: 30_000});
    assert.equal(await storage(page, 'qmx_pair_code'), null);
    const polls = await bridge.requests('/session/poll');
    assert.ok(polls.length >= 3, `${polls.length} polls`);
    assert.ok(polls.every((p) => codeOf(p) === 'QM-4821'));
    assert.equal(await page.evaluate(() => window.__QMX__.invoke('restore_session')), true);
    await snap(page, 'shell');
  });
});

test('without a browser the page shows the pairing address and code and the pairing completes', async () => {
  await withLauncher(async (launcher) => {
    const {bridge, open} = launcher;
    await bridge.fake('set_pairing', {pending: 2, token: 'test-token'});
    await bridge.fake('set_pair_code', {code: 'QM-5150'});
    await bridge.openerFails('Operation not supported');
    const page = await open();
    await page.click('#pair');
    await page.getByText("Couldn't open your browser: Operation not supported").waitFor();
    const host = (await bridge.fake<{host: string}>('info')).host;
    assert.equal((await page.textContent('#pair-url'))?.trim(), `https://${host}/?qmx_pair=QM-5150`);
    assert.equal((await page.textContent('#pair-code'))?.trim(), 'QM-5150');
    assert.deepEqual((await bridge.shell()).opened, []);
    await snap(page, 'pairing-without-browser');
    // The wait goes on: the confirmation lands in the shell.
    await page.waitForSelector('#sb', {timeout: 30_000});
  });
});

test('a launcher restarted while a pairing waits resumes waiting with the stored code', async () => {
  await withLauncher(async (launcher) => {
    const {bridge, page} = launcher;
    await startWaitingPairing(launcher, 'QM-1111');

    await launcher.restartLauncher();
    await page.waitForSelector('#cancel');
    assert.equal(await page.locator('#pair').count(), 0, 'the idle screen shows after a restart');
    await bridge.fake('clear_requests');
    await bridge.fake('set_pair_code', {code: 'QM-2222'});
    // Polling goes on with the stored code, and the confirmation lands in the shell.
    const pollsBefore = await count(bridge, '/session/poll');
    await bridge.fake('set_pairing', {pending: 0, token: 'test-token'});
    await page.waitForSelector('#sb', {timeout: 30_000});
    const polls = await bridge.requests('/session/poll');
    assert.ok(polls.length >= pollsBefore + 1);
    assert.ok(polls.every((p) => codeOf(p) === 'QM-1111'), JSON.stringify(polls.map(codeOf)));
    assert.equal(await count(bridge, '/session/start'), 0, 'no new pairing was started');
  });
});

test('Cancel forgets the code and the next attempt starts a new pairing', async () => {
  await withLauncher(async (launcher) => {
    const {bridge, page} = launcher;
    // The page's clock runs as usual until the test moves it on.
    await page.clock.install();
    await startWaitingPairing(launcher, 'QM-3333');
    await page.click('#cancel');
    await page.waitForSelector('#pair');
    assert.equal(await storage(page, 'qmx_pair_code'), null);
    assert.equal((await page.textContent('#status'))?.trim() ?? '', '');

    // No more polls with the cancelled code once the idle screen shows. The page counts the polls
    // it asks for the moment it asks; two of its poll intervals (2 s each) then pass on its clock,
    // firing any timer the Cancel left running.
    await page.evaluate(() => {
      const core = window.__QMX__;
      const invoke = core.invoke.bind(core);
      const counter = window as unknown as {pairChecks: number};
      counter.pairChecks = 0;
      core.invoke = (cmd, args) => {
        if (cmd === 'pair_check') counter.pairChecks += 1;
        return invoke(cmd, args);
      };
    });
    const polls = await count(bridge, '/session/poll');
    await page.clock.runFor(2 * 2000);
    assert.equal(
      await page.evaluate(() => (window as unknown as {pairChecks: number}).pairChecks),
      0,
      'polling goes on after Cancel',
    );
    assert.equal(await count(bridge, '/session/poll'), polls, 'polling goes on after Cancel');

    await bridge.fake('set_pair_code', {code: 'QM-4444'});
    await page.click('#pair');
    await page.waitForSelector('#cancel');
    assert.equal(await storage(page, 'qmx_pair_code'), 'QM-4444');
    assert.equal(await count(bridge, '/session/start'), 2);
  });
});

test('a failing start of the pairing says so on the idle screen', async () => {
  await withLauncher(async (launcher) => {
    const {bridge, open, page} = launcher;
    await bridge.fake('add_fault', {target: '/session/start', kind: 'status', status: 503});
    await open();
    await page.click('#pair');
    await page.waitForFunction(() => document.querySelector('#status')?.textContent?.includes("Couldn't start sign-in: "));
    assert.equal(await page.isEnabled('#pair'), true);
    assert.equal(await storage(page, 'qmx_pair_code'), null);
  });
});

test('a sign-in the service rejects at start signs out and shows the sign-in screen', async () => {
  await withLauncher(async (launcher) => {
    const {bridge, page} = launcher;
    await signIn(launcher);
    // The service no longer knows the stored token.
    await bridge.fake('set_token', {token: 'another-token'});
    await page.reload();
    await page.waitForSelector('#pair', {timeout: 30_000});
    assert.equal(await page.evaluate(() => window.__QMX__.invoke('restore_session')), false);
  });
});

test('a start whose calendar fails still opens the shell', async () => {
  await withLauncher(async (launcher) => {
    const {bridge, page} = launcher;
    await bridge.fake('set_raw', {endpoint: '/calendar', status: 500, body: {code: 'oops', message: 'down'}});
    await signIn(launcher);
    await page.waitForSelector('#ma');
    assert.ok((await count(bridge, '/calendar')) >= 1);
  });
});

test('any other start failure leaves one error line with the failure text', async () => {
  await withLauncher(async (launcher) => {
    const {bridge, page} = launcher;
    await signIn(launcher);
    await bridge.fake('set_raw', {endpoint: '/library', status: 500, body: '<b>not json</b>', contentType: 'text/html'});
    await page.reload();
    const line = page.getByText('Failed to load library: ');
    await line.waitFor();
    // The failure text is shown as text, never as markup.
    assert.equal(await page.locator('#app b').count(), 0);
  });
});
