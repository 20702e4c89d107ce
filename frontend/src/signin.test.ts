import assert from 'node:assert/strict';
import {test} from 'node:test';
import {Deferred, FakeBridge, MemoryStorage, settle} from './fake-bridge';
import {
  CHECK_STALL_MS,
  PAIR_CODE_KEY,
  PAIR_URL_KEY,
  PairingFlow,
  POLL_MS,
  screenMarkup,
  type PairingState,
} from './signin';

// A pairing flow whose timer and wake-up handlers the test drives by hand.
function pairing(answers: ConstructorParameters<typeof FakeBridge>[0], storage = new MemoryStorage()) {
  const bridge = new FakeBridge(answers);
  const opened: string[] = [];
  const states: PairingState[] = [];
  const timers = new Set<() => void>();
  const wakers = new Set<() => void>();
  let intervals: number[] = [];
  let succeeded = 0;
  let visible = true;
  let browser = true;
  let clock = 1_000_000;
  const flow = new PairingFlow({
    bridge,
    storage,
    openUrl: async (url) => {
      if (!browser || url.includes('refuse')) throw 'no browser';
      opened.push(url);
    },
    every: (ms, tick) => {
      intervals.push(ms);
      timers.add(tick);
      return () => timers.delete(tick);
    },
    onWake: (wake) => {
      wakers.add(wake);
      return () => wakers.delete(wake);
    },
    visible: () => visible,
    now: () => clock,
    render: (state) => states.push(state),
    onSuccess: () => succeeded++,
  });
  return {
    flow,
    bridge,
    storage,
    opened,
    states,
    tick: () => [...timers].forEach((t) => t()),
    wake: () => [...wakers].forEach((w) => w()),
    timers,
    wakers,
    intervals: () => intervals,
    succeeded: () => succeeded,
    setVisible: (v: boolean) => (visible = v),
    setBrowser: (b: boolean) => (browser = b),
    advance: (ms: number) => (clock += ms),
    reset: () => (intervals = []),
  };
}

test('idle → waiting → paired: the code and page are stored, polled every 2 s, then forgotten', async () => {
  let confirmed = false;
  const p = pairing({
    pair_begin: () => ['K7Q-22', 'https://quillmoss.test/?qmx_pair=K7Q-22'],
    pair_check: () => confirmed,
  });
  p.flow.start();
  assert.equal(p.flow.state.kind, 'idle');
  await p.flow.begin();
  assert.deepEqual(p.states.map((s) => s.kind), ['idle', 'opening', 'waiting']);
  assert.deepEqual(p.opened, ['https://quillmoss.test/?qmx_pair=K7Q-22']);
  assert.equal(p.storage.getItem(PAIR_CODE_KEY), 'K7Q-22');
  assert.equal(p.storage.getItem(PAIR_URL_KEY), 'https://quillmoss.test/?qmx_pair=K7Q-22');
  assert.deepEqual(p.intervals(), [POLL_MS]);
  p.tick();
  await settle();
  assert.equal(p.succeeded(), 0);
  confirmed = true;
  p.tick();
  await settle();
  assert.equal(p.succeeded(), 1);
  assert.deepEqual(p.bridge.sent('pair_check').map((c) => c.args), [{code: 'K7Q-22'}, {code: 'K7Q-22'}]);
  assert.equal(p.storage.getItem(PAIR_CODE_KEY), null);
  assert.equal(p.storage.getItem(PAIR_URL_KEY), null);
  assert.equal(p.timers.size + p.wakers.size, 0, 'timer and handlers are gone');
});

test('only one pair_check is in flight; ticks and wake-ups meanwhile send nothing', async () => {
  const answer = new Deferred<boolean>();
  const p = pairing({pair_begin: () => ['C', 'https://q.test/?qmx_pair=C'], pair_check: () => answer.promise});
  await p.flow.begin();
  p.tick();
  p.tick();
  p.wake();
  await settle();
  assert.equal(p.bridge.sent('pair_check').length, 1);
  answer.resolve(true);
  await settle();
  assert.equal(p.succeeded(), 1);
  p.tick();
  await settle();
  assert.equal(p.bridge.sent('pair_check').length, 1);
});

test('failures and false answers keep waiting; a failed start of the pairing goes back to idle with its text', async () => {
  const p = pairing({
    pair_begin: () => ['C', 'https://q.test/?qmx_pair=C'],
    pair_check: () => { throw 'HTTP status 502 Bad Gateway'; },
  });
  await p.flow.begin();
  p.tick();
  await settle();
  assert.equal(p.flow.state.kind, 'waiting');

  const refused = pairing({
    pair_begin: () => { throw 'HTTP status 500 Internal Server Error'; },
  });
  refused.flow.start();
  await refused.flow.begin();
  assert.deepEqual(
    refused.flow.state, {kind: 'idle', status: "Couldn't start sign-in: HTTP status 500 Internal Server Error"}
  );
  assert.equal(refused.storage.getItem(PAIR_CODE_KEY), null);
});

test('without a browser the address and code are shown and the wait goes on to the sign-in', async () => {
  let confirmed = false;
  const url = 'https://refuse.test/?qmx_pair=C<1>';
  const p = pairing({pair_begin: () => ['C<1>', url], pair_check: () => confirmed});
  await p.flow.begin();
  assert.deepEqual(p.flow.state, {kind: 'waiting', code: 'C<1>', url, unopened: 'no browser'});
  assert.equal(p.storage.getItem(PAIR_CODE_KEY), 'C<1>', 'the code is kept for a restart');
  const screen = screenMarkup(p.flow.state);
  assert.ok(screen.includes("Couldn't open your browser: no browser"), screen);
  assert.ok(screen.includes('https://refuse.test/?qmx_pair=C&lt;1&gt;'), 'the address, as text');
  assert.ok(screen.includes('C&lt;1&gt;</span>'), 'the code, as text');
  p.tick();
  await settle();
  confirmed = true;
  p.tick();
  await settle();
  assert.equal(p.succeeded(), 1);
  assert.equal(p.bridge.sent('pair_check').length, 2);

  // A restart while waiting: "Reopen page" that cannot open shows the address too, until a
  // browser opens it.
  const storage = new MemoryStorage();
  storage.setItem(PAIR_CODE_KEY, 'R');
  storage.setItem(PAIR_URL_KEY, 'https://q.test/?qmx_pair=R');
  const q = pairing({pair_check: () => false}, storage);
  q.flow.start();
  assert.equal(screenMarkup(q.flow.state).includes('qmx_pair=R'), false, 'no address while nothing failed');
  q.setBrowser(false);
  await q.flow.reopen();
  assert.deepEqual(q.flow.state, {kind: 'waiting', code: 'R', url: 'https://q.test/?qmx_pair=R', unopened: 'no browser'});
  assert.equal(q.timers.size, 1, 'still polling');
  q.setBrowser(true);
  await q.flow.reopen();
  assert.deepEqual(q.flow.state, {kind: 'waiting', code: 'R', url: 'https://q.test/?qmx_pair=R'});
  assert.deepEqual(q.opened, ['https://q.test/?qmx_pair=R']);
});

test('a sign-in the keyring refused is told once, then Continue enters the launcher', async () => {
  const p = pairing({
    pair_begin: () => ['C', 'https://q.test/?qmx_pair=C'],
    pair_check: () => 'Object does not exist at path “/org/freedesktop/secrets/collection/login”',
  });
  await p.flow.begin();
  p.tick();
  await settle();
  const error = 'Object does not exist at path “/org/freedesktop/secrets/collection/login”';
  assert.deepEqual(p.flow.state, {kind: 'unsaved', error});
  assert.equal(p.states.filter((s) => s.kind === 'unsaved').length, 1);
  const screen = screenMarkup(p.flow.state);
  assert.ok(screen.includes(`Couldn't save your sign-in in the system keyring: ${error}`), screen);
  assert.ok(screen.includes('the next start will ask you to sign in again'), screen);
  assert.equal(p.timers.size + p.wakers.size, 0, 'no more polls, so the keyring is not asked again');
  assert.equal(p.storage.getItem(PAIR_CODE_KEY), null);
  assert.equal(p.succeeded(), 0, 'the page waits until the member has read it');
  p.wake();
  await settle();
  assert.equal(p.bridge.sent('pair_check').length, 1);
  p.flow.proceed();
  assert.equal(p.succeeded(), 1);
});

test('a restart during a pairing resumes waiting with the stored code and page', async () => {
  const storage = new MemoryStorage();
  storage.setItem(PAIR_CODE_KEY, 'OLD-1');
  storage.setItem(PAIR_URL_KEY, 'https://q.test/?qmx_pair=OLD-1');
  const p = pairing({pair_check: () => false}, storage);
  p.flow.start();
  assert.deepEqual(p.flow.state, {kind: 'waiting', code: 'OLD-1', url: 'https://q.test/?qmx_pair=OLD-1'});
  p.flow.reopen();
  assert.deepEqual(p.opened, ['https://q.test/?qmx_pair=OLD-1']);
  assert.equal(p.bridge.sent('pair_begin').length, 0);

  // An older launcher stored only the code: waiting without a page to reopen.
  const codeOnly = new MemoryStorage();
  codeOnly.setItem(PAIR_CODE_KEY, 'OLD-2');
  const q = pairing({pair_check: () => false}, codeOnly);
  q.flow.start();
  assert.deepEqual(q.flow.state, {kind: 'waiting', code: 'OLD-2', url: null});
  q.flow.reopen();
  assert.deepEqual(q.opened, []);
});

test('a wake-up polls at once when visible and restarts a stopped timer; Cancel forgets the code', async () => {
  const p = pairing({pair_begin: () => ['C', 'https://q.test/?qmx_pair=C'], pair_check: () => false});
  await p.flow.begin();
  p.setVisible(false);
  p.wake();
  await settle();
  assert.equal(p.bridge.sent('pair_check').length, 0);
  p.setVisible(true);
  p.wake();
  await settle();
  assert.equal(p.bridge.sent('pair_check').length, 1);
  assert.deepEqual(p.intervals(), [POLL_MS, POLL_MS], 'the timer started over');
  assert.equal(p.timers.size, 1, 'the old timer is stopped');

  p.flow.cancel();
  assert.deepEqual(p.flow.state, {kind: 'idle'});
  assert.equal(p.storage.getItem(PAIR_CODE_KEY), null);
  assert.equal(p.timers.size + p.wakers.size, 0);
  await p.flow.begin();
  assert.equal(p.bridge.sent('pair_begin').length, 2, 'the next attempt starts a new pairing');
});

test('a pair_check that has not answered for a while no longer holds back the next', async () => {
  const answers: Deferred<boolean>[] = [];
  const p = pairing({
    pair_begin: () => ['C', 'https://q.test/?qmx_pair=C'],
    pair_check: () => {
      const answer = new Deferred<boolean>();
      answers.push(answer);
      return answer.promise;
    },
  });
  await p.flow.begin();
  p.tick();
  p.advance(CHECK_STALL_MS - 1);
  p.tick();
  await settle();
  assert.equal(p.bridge.sent('pair_check').length, 1);
  p.advance(1);
  p.tick();
  p.tick();
  await settle();
  assert.equal(p.bridge.sent('pair_check').length, 2, 'one new check, then one at a time again');
  answers[0].resolve(false);  // the stalled one ends late: the new one still holds the turn
  await settle();
  p.tick();
  await settle();
  assert.equal(p.bridge.sent('pair_check').length, 2);
  answers[1].resolve(true);
  await settle();
  assert.equal(p.succeeded(), 1);
  assert.equal(p.timers.size + p.wakers.size, 0);
});
