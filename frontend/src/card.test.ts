import assert from 'node:assert/strict';
import {test} from 'node:test';
import {cardAction, gameCard, progressMarkup} from './card';
import {FakeBridge, settle} from './fake-bridge';
import {LibraryStore} from './store';
import {testGame} from './test-game';
import type {ViewEnv} from './shell';
import type {Game} from './types';

const hostile = `"><img src=x onerror=alert(1)><script>alert('x')</script>`;

// Every text the card shows holds markup; the cover address is a script address.
function hostileGame(over: Partial<Game>): Game {
  return testGame(`moss${hostile}`, {
    title: `Moss ${hostile}`,
    version: `1.0${hostile}`,
    isNtr: true,
    ntrLevel: 2,
    description: hostile,
    cover: `javascript:alert(1)`,
    changelog: hostile,
    patchNotes: hostile,
    pending: {version: `2.0${hostile}`, unlockTier: 9, unlocksAt: null},
    olderRelease: true,
    versionsNewestFirst: [],
    ...over,
  });
}

// No element or attribute of the record's making survives in the markup.
function assertInert(markup: string, name: string): void {
  assert.doesNotMatch(markup, /<script/i, name);
  assert.doesNotMatch(markup, /<img src=x/i, name);
  assert.doesNotMatch(markup, /"><img/, name);
  assert.doesNotMatch(markup, /javascript:/i, name);
  assert.match(markup, /&lt;script&gt;/, name);
}

test('a hostile record gives a card whose texts are all escaped and whose picture is not used', () => {
  const store = new LibraryStore(new FakeBridge());
  for (const [name, over] of [
         ['not installed', {}],
         ['locked', {unlocked: false}],
         ['cover with an http address that closes the attribute', {cover: `https://cdn.test/a.png${hostile}`}],
  ] as Array<[string, Partial<Game>]>) {
    const game = hostileGame(over);
    store.setCatalog([game]);
    const markup = gameCard(game, store, 0);
    assertInert(markup, name);
    // A picture address is never part of the markup; it is set through the DOM once placed.
    assert.doesNotMatch(markup, /cdn\.test/, name);
  }
});

test('progress markers carry the slug only as an escaped attribute value', () => {
  const markup = progressMarkup(`a"b<c>`, {status: 'downloading', locating: false, progress: {done: 1, total: 2}});
  assert.match(markup, /data-progress-bar="a&quot;b&lt;c&gt;"/);
  assert.match(markup, />50% · 1 B \/ 2 B</);
});

test('the card pill follows the status; a located folder cannot be cancelled from it', async () => {
  const bridge = new FakeBridge({locate_existing: () => new Promise(() => {})});
  const store = new LibraryStore(bridge);
  const game = hostileGame({slug: 'moss', pending: null, olderRelease: false});
  store.setCatalog([game]);
  assert.match(gameCard(game, store, 0), /data-act="pill">Install</);
  void store.locateExisting('moss', '/g/moss');
  const card = gameCard(game, store, 0);
  assert.match(card, /data-act="pill" disabled>Locating…</);
  assert.match(card, /Hashing 0 \/ 0 files/);
  store.enqueue('other');  // runs first
  store.enqueue('fern');
  assert.match(gameCard(hostileGame({slug: 'fern', pending: null}), store, 0), /title="Click to cancel">Queued ✕</);
});

test('the card footer names the installed version, "?" when the probe found none, else the catalog one', () => {
  const store = new LibraryStore(new FakeBridge());
  const game =
    hostileGame({slug: 'moss', version: '1.2', pending: null, olderRelease: false, versionsNewestFirst: ['1.2', '1.1']});
  store.setCatalog([game]);
  const footer = () => /class="gc-ver">([^<]*)</.exec(gameCard(game, store, 0))?.[1];
  assert.equal(footer(), 'v1.2');
  store.records.set(store.key('moss'), {installPath: '/games/moss', version: ''});
  assert.equal(footer(), 'v?');
  store.records.set(store.key('moss'), {installPath: '/games/moss', version: '1.1'});
  assert.equal(footer(), 'v1.1');
});

test('a game located without a probed version is on disk on its card: no lock, "v?", Play and the gated update', async () => {
  const bridge = new FakeBridge({locate_existing: () => ({version: '', files: 3})});
  const store = new LibraryStore(bridge);
  const game = testGame('moss', {unlocked: false});
  store.setCatalog([game]);
  assert.match(gameCard(game, store, 0), /class="game-card locked"/);
  await store.locateExisting('moss', '/old/moss');
  assert.equal(store.get('moss').status, 'update-available');
  const card = gameCard(game, store, 0);
  assert.doesNotMatch(card, /game-card locked|gc-veil/);
  assert.match(card, /class="gc-ver">v\?</);
  assert.match(card, /data-act="pill">▶ Play</);
  assert.match(card, /class="mark mark-gated" data-act="upgrade"/);
});

test("a card offers what the game page offers: an install the device cannot start is revealed, not played", async () => {
  const revealed: unknown[] = [];
  const page = globalThis as unknown as {window?: unknown};
  page.window = {
    __QMX__: {
      invoke: async (cmd: string, args: Record<string, unknown>) => {
        revealed.push([cmd, args]);
        return null;
      },
    },
  };
  try {
    type Row = [string, string, string, Partial<Game>, string];
    const rows: Row[] = [
      ['the device\'s own build', 'mac', 'mac', {}, '▶ Play'],
      ["another platform's build", 'mac', 'pc', {}, '📂 Reveal'],
      ['a single-file download', 'mac', 'mac', {distribution: 'file'}, '📂 Reveal'],
      ['the mobile build starts its games', 'android', 'android', {distribution: 'file'}, '▶ Play'],
    ];
    for (const [name, device, platform, over, label] of rows) {
      const bridge = new FakeBridge({launch_game: () => null, running_games: () => [], launch_apk: () => null});
      const store = new LibraryStore(bridge);
      store.device = device;
      store.platform = platform;
      const game = testGame('moss', {androidPackage: 'com.q.moss', ...over});
      store.setCatalog([game]);
      store.records.set(store.key('moss'), {installPath: '/games/moss', version: '1.2'});
      assert.match(gameCard(game, store, 0), new RegExp(`data-act="pill"[^>]*>${label}<`), name);
      revealed.length = 0;
      await cardAction(game, {store, upgrade: () => assert.fail(name)} as unknown as ViewEnv);
      await settle();
      const launched = bridge.sent('launch_game').length + bridge.sent('launch_apk').length;
      if (label === '▶ Play') {
        assert.equal(launched, 1, name);
        assert.deepEqual(revealed, [], name);
      } else {
        assert.equal(launched, 0, name);
        assert.deepEqual(revealed, [['plugin:opener|reveal_item_in_dir', {paths: ['/games/moss']}]], name);
      }
    }
  } finally {
    delete page.window;
  }
});
