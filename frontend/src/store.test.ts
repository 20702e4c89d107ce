import assert from 'node:assert/strict';
import {test} from 'node:test';
import {Deferred, FakeBridge, MemoryStorage, settle} from './fake-bridge';
import {
  accessGate,
  gameStatus,
  installFolder,
  InstallQueue,
  INSTALL_FOLDERS_KEY,
  isAtLeast,
  LibraryStore,
  type GameStatus,
  type StatusInput,
} from './store';
import {testGame} from './test-game';
import type {Game, InstallRecord} from './types';

test('gameStatus: the first matching rule wins', () => {
  const base: StatusInput = {
    catalogVersion: '1.2',
    versionsNewestFirst: ['1.2', '1.1', '1.0'],
    recordVersion: undefined,
    playing: false,
    paused: false,
    installing: false,
  };
  const cases: Array<[Partial<StatusInput>, GameStatus]> = [
    [{playing: true, paused: true, installing: true, recordVersion: '1.0'}, 'playing'],
    [{paused: true, installing: true}, 'paused'],
    [{installing: true, recordVersion: '1.2'}, 'downloading'],
    [{}, 'not-installed'],
    [{recordVersion: '1.2'}, 'installed'],
    [{recordVersion: '1.2', versionsNewestFirst: []}, 'installed'],
    [{recordVersion: '1.0'}, 'update-available'],
    [{recordVersion: '1.1', catalogVersion: '1.0'}, 'installed'],
    [{recordVersion: '2.0'}, 'update-available'],
    [{recordVersion: '1.0', catalogVersion: '0.9'}, 'update-available'],
    [{recordVersion: ''}, 'update-available'],
    [{recordVersion: '', catalogVersion: ''}, 'installed'],
  ];
  for (const [input, status] of cases) assert.equal(gameStatus({...base, ...input}), status, JSON.stringify(input));
});

test('isAtLeast: equal, or not later in the newest-first list; unknown versions are not', () => {
  const list = ['3.0', '2.0', '1.0'];
  const cases: Array<[string, string, readonly string[], boolean]> = [
    ['2.0', '2.0', [], true],
    ['3.0', '2.0', list, true],
    ['1.0', '2.0', list, false],
    ['2.0', '2.0', list, true],
    ['4.0', '2.0', list, false],
    ['2.0', '4.0', list, false],
  ];
  for (const [a, b, versions, expected] of cases) assert.equal(isAtLeast(a, b, versions), expected, `${a} >= ${b}`);
});

test('accessGate: locked, gated newer builds, gated updates, unlock tier and latest version', () => {
  const pending = {version: '2.0', unlockTier: 20, unlocksAt: null};
  const versions = ['2.0', '1.2', '1.0'];
  type Row = [string, Partial<Game>, string | undefined, GameStatus, Partial<ReturnType<typeof accessGate>>];
  const rows: Row[] = [
    [
      'locked when not unlocked and not on disk',
      {unlocked: false},
      undefined,
      'not-installed',
      {locked: true, onDisk: false, unlockTier: 5},
    ],
    ['never locked once on disk', {unlocked: false}, '1.2', 'installed', {locked: false, onDisk: true}],
    [
      'a located folder without a probed version is on disk, so never locked',
      {unlocked: false},
      '',
      'update-available',
      {locked: false, onDisk: true, updateGated: true},
    ],
    [
      'older release with a pending build is gated at the pending tier',
      {olderRelease: true, pending, versionsNewestFirst: versions},
      undefined,
      'not-installed',
      {gatedNewer: true, unlockTier: 20, latestVersion: '2.0'},
    ],
    [
      'not gated once the pending build is installed',
      {olderRelease: true, pending, versionsNewestFirst: versions},
      '2.0',
      'installed',
      {gatedNewer: false, unlockTier: 5},
    ],
    [
      'gated while an older build is installed',
      {olderRelease: true, pending, versionsNewestFirst: versions},
      '1.0',
      'update-available',
      {gatedNewer: true, updateGated: false},
    ],
    [
      'a pending build without olderRelease does not gate',
      {pending},
      undefined,
      'not-installed',
      {gatedNewer: false, latestVersion: '2.0'},
    ],
    [
      'an update the tier does not allow',
      {unlocked: false},
      '1.0',
      'update-available',
      {updateGated: true, locked: false},
    ],
  ];
  for (const [name, over, installed, status, expected] of rows) {
    const gate = accessGate(testGame('g', over), installed, status);
    for (const [field, value] of Object.entries(expected))
      assert.equal(gate[field as keyof typeof gate], value, `${name}: ${field}`);
  }
});

test('installFolder: the recorded folder, else the target, slug and platform joined with "/"', () => {
  const cases: Array<[string | undefined, string, string]> = [
    ['/games/Moss Tale', '/home/ann/QuillmossGames', '/games/Moss Tale'],
    [undefined, '/home/ann/QuillmossGames', '/home/ann/QuillmossGames/moss-tale/mac'],
    ['', '/home/ann/QuillmossGames/', '/home/ann/QuillmossGames/moss-tale/mac'],
    [undefined, '/', '/moss-tale/mac'],
  ];
  for (const [record, target, folder] of cases) assert.equal(installFolder(record, target, 'moss-tale', 'mac'), folder);
});

test('the default install root is the home folder + QuillmossGames unless Settings chose one', () => {
  const storage = new MemoryStorage();
  const store = new LibraryStore(new FakeBridge(), storage);
  store.homeDir = '/home/ann';
  assert.equal(store.defaultInstallRoot(), '/home/ann/QuillmossGames');
  assert.equal(store.folderFor('moss'), '/home/ann/QuillmossGames/moss/pc');
  storage.setItem('qmx_install_dir', '');
  assert.equal(store.defaultInstallRoot(), '/home/ann/QuillmossGames');
  storage.setItem('qmx_install_dir', '/data/games');
  assert.equal(store.folderFor('moss'), '/data/games/moss/pc');
});

test('the queue runs installs one at a time in the order they were queued', async () => {
  const started: string[] = [];
  const runs = new Map<string, Deferred<void>>();
  const queue = new InstallQueue((key) => {
    started.push(key);
    const d = new Deferred<void>();
    runs.set(key, d);
    return d.promise;
  });
  queue.add('a|pc');
  queue.add('b|pc');
  queue.add('c|pc');
  queue.add('a|pc');  // active: ignored
  queue.add('b|pc');  // waiting: ignored
  assert.deepEqual(started, ['a|pc']);
  assert.deepEqual(queue.queued(), ['b|pc', 'c|pc']);
  queue.remove('c|pc');
  queue.add('d|pc');
  runs.get('a|pc')?.reject('boom');  // a failure does not stop the queue
  await settle();
  assert.deepEqual(started, ['a|pc', 'b|pc']);
  runs.get('b|pc')?.resolve();
  await settle();
  assert.deepEqual(started, ['a|pc', 'b|pc', 'd|pc']);
  assert.equal(queue.active, 'd|pc');
  runs.get('d|pc')?.resolve();
  await settle();
  assert.equal(queue.active, null);
});

// A store on "mac" with an install_game the test finishes by hand.
function storeWithInstall(records: InstallRecord[] = [], storage = new MemoryStorage()) {
  const installs: Array<{args: Record<string, unknown>; run: Deferred<null>}> = [];
  const index: InstallRecord[] = [...records];
  const bridge = new FakeBridge({
    install_game: (args) => {
      const run = new Deferred<null>();
      installs.push({args, run});
      return run.promise;
    },
    cancel_install: () => null,
    discard_partial: () => null,
    installed_records: () => index.map((r) => ({...r})),
    scan_installs: () => index.map((r) => ({...r, launchExe: undefined})),
    running_games: () => [],
    set_launch_exe: () => null,
    uninstall_game: () => null,
  });
  const store = new LibraryStore(bridge, storage);
  store.homeDir = '/home/ann';
  store.device = 'mac';
  store.platform = 'mac';
  store.setCatalog(
    [testGame('moss', {version: '1.2'}), testGame('fern', {version: '3.0', versionsNewestFirst: ['3.0']})]
  );
  return {store, bridge, installs, index, storage};
}

test('cancel of a running install discards its folder only after the install has ended', async () => {
  const {store, bridge, installs} = storeWithInstall();
  store.enqueue('moss');
  await settle();
  assert.equal(installs.length, 1);
  const cancelled = store.cancel('moss');
  await settle();
  assert.deepEqual(bridge.names().filter((n) => n !== 'install_game'), ['cancel_install']);
  installs[0].run.reject('cancelled');
  await cancelled;
  assert.deepEqual(
    bridge.sent('discard_partial').map((c) => c.args), [{installDir: '/home/ann/QuillmossGames/moss/mac'}]
  );
  assert.equal(store.get('moss').status, 'not-installed');
  assert.equal(store.get('moss').error, undefined, 'a cancellation is not an error');
});

test('cancel of a game that is not running discards at once; a resumed one is not discarded', async () => {
  const {store, bridge, installs} = storeWithInstall();
  store.enqueue('moss');
  store.enqueue('fern');  // waits behind moss
  await settle();
  await store.cancel('fern');
  assert.deepEqual(bridge.sent('discard_partial').map((c) => c.args.installDir), ['/home/ann/QuillmossGames/fern/mac']);

  const cancelled = store.cancel('moss');
  store.enqueue('moss');  // pressed Install again while the cancel waits
  installs[0].run.reject('cancelled');
  await cancelled;
  assert.equal(bridge.sent('discard_partial').length, 1, 'the folder of a resumed install is kept');
});

test('a reload keeps the exact folder of an unfinished install for Resume and Cancel', async () => {
  const storage = new MemoryStorage();
  const first = storeWithInstall([], storage);
  first.store.setInstallTarget('moss', '/mnt/big');
  first.store.enqueue('moss');
  await settle();
  assert.equal(first.installs[0].args.installDir, '/mnt/big/moss/mac');

  // The page reloads: the per-game target is gone, the remembered folder is not.
  const second = storeWithInstall([], storage);
  await second.store.hydrate([...second.store.catalog.values()]);
  assert.equal(second.store.get('moss').status, 'paused');
  second.store.enqueue('moss');
  await settle();
  assert.equal(second.installs[0].args.installDir, '/mnt/big/moss/mac');
  second.installs[0].run.resolve(null);
  await settle();
  assert.equal(storage.getItem(INSTALL_FOLDERS_KEY), null, 'a finished install is forgotten');

  const third = storeWithInstall([], storage);
  third.storage.setItem(INSTALL_FOLDERS_KEY, JSON.stringify({'fern|mac': '/mnt/big/fern/mac'}));
  await third.store.cancel('fern');
  assert.deepEqual(third.bridge.sent('discard_partial').map((c) => c.args.installDir), ['/mnt/big/fern/mac']);
  assert.equal(storage.getItem(INSTALL_FOLDERS_KEY), null);
});

test('after an install the version is the one the engine recorded, the catalog only as fallback', async () => {
  const {store, installs, index, bridge} = storeWithInstall();
  store.enqueue('moss');
  await settle();
  // The catalog moved on while the install ran; the engine installed 1.1.
  index.push({slug: 'moss', platform: 'mac', installPath: '/home/ann/QuillmossGames/moss/mac', version: '1.1'});
  installs[0].run.resolve(null);
  await settle();
  assert.equal(store.get('moss').installedVersion, '1.1');
  assert.equal(store.get('moss').status, 'update-available');

  bridge.answers.installed_records = () => { throw 'index unreadable'; };
  store.enqueue('fern');
  await settle();
  installs[1].run.resolve(null);
  await settle();
  assert.equal(store.get('fern').installedVersion, '3.0');
});

test('a start-up scan keeps the chosen launcher file; with an install running, nothing is scanned', async () => {
  const record = {slug: 'moss', platform: 'mac', installPath: '/g/moss', version: '1.2', launchExe: 'Moss-32.exe'};
  const {store, bridge, installs} = storeWithInstall([record]);
  await store.hydrate([...store.catalog.values()]);
  assert.deepEqual(
    bridge.sent('set_launch_exe').map((c) => c.args), [{slug: 'moss', platform: 'mac', exe: 'Moss-32.exe'}]
  );
  assert.equal(store.get('moss').launchExe, 'Moss-32.exe');
  assert.equal(bridge.sent('scan_installs').length, 1);

  store.enqueue('fern');
  await settle();
  await store.hydrate([...store.catalog.values()]);
  assert.equal(bridge.sent('scan_installs').length, 1, 'a refresh during an install reads the index instead');
  assert.equal(store.get('moss').launchExe, 'Moss-32.exe');
  installs[0].run.resolve(null);
  await settle();
});

test('the mobile branches follow the device, not the platform being browsed', async () => {
  const record = {slug: 'moss', platform: 'mac', installPath: '/g/moss', version: '1.2'};
  const {store, bridge} = storeWithInstall([record]);
  bridge.answers.installed_apks = () => [];
  store.setPlatform('android');
  await store.hydrate([testGame('moss', {platform: 'android'})]);
  assert.equal(bridge.sent('installed_apks').length, 0);
  assert.ok(store.installedOn('moss', 'mac'), 'browsing Android keeps the desktop records');
  store.enqueue('moss');
  assert.equal(bridge.sent('install_apk').length, 0);
  await settle();
  assert.equal(bridge.sent('install_game').slice(-1)[0]?.args.platform, 'android');

  const phone = storeWithInstall();
  phone.bridge.answers.installed_apks = () => [];
  phone.bridge.answers.install_apk = () => null;
  phone.store.device = 'android';
  phone.store.platform = 'android';
  await phone.store.hydrate([testGame('moss', {androidPackage: 'com.q.moss'})]);
  assert.deepEqual(phone.bridge.sent('installed_apks')[0].args.items, [
    {slug: 'moss', package: 'com.q.moss', version: '1.2', currentVersionName: '1.2'},
  ]);
  phone.store.enqueue('moss');
  assert.equal(phone.bridge.sent('install_apk').length, 1);
});

test('a failed install is reported with its text; a cancellation is not', async () => {
  const {store, installs} = storeWithInstall();
  const failures: string[] = [];
  store.onInstallFailed((slug, platform, text) => failures.push(`${slug}|${platform}: ${text}`));
  store.enqueue('moss');
  store.enqueue('fern');
  await settle();
  installs[0].run.reject('HTTP status 503 Service Unavailable');
  await settle();
  const cancelled = store.cancel('fern');
  installs[1].run.reject('cancelled');
  await cancelled;
  assert.deepEqual(failures, ['moss|mac: HTTP status 503 Service Unavailable']);
  assert.equal(store.get('moss').error, 'HTTP status 503 Service Unavailable');
  assert.equal(store.get('fern').error, undefined);
});

test('locating a folder offers no pause or cancel and counts files', async () => {
  const {store, bridge} = storeWithInstall();
  const located = new Deferred<{version: string; files: number}>();
  bridge.answers.locate_existing = () => located.promise;
  await store.hydrate([...store.catalog.values()]);
  const done = store.locateExisting('moss', '/old/moss');
  assert.equal(store.get('moss').status, 'downloading');
  assert.equal(store.get('moss').locating, true);
  store.pause('moss');
  await store.cancel('moss');
  assert.equal(bridge.sent('cancel_install').length + bridge.sent('discard_partial').length, 0);
  bridge.emit('install-progress', {slug: 'moss', platform: 'mac', done: 3, total: 10, label: 'Hashing'});
  assert.deepEqual(store.get('moss').progress, {done: 3, total: 10});
  located.resolve({version: '1.0', files: 10});
  await done;
  assert.equal(store.get('moss').installedVersion, '1.0');
  assert.equal(store.get('moss').locating, false);
});

test('a pause that came before the stop flag existed is sent again; a finished install is not paused', async () => {
  const {store, bridge, installs} = storeWithInstall();
  await store.hydrate([...store.catalog.values()]);
  store.enqueue('moss');
  await settle();
  store.pause('moss');
  assert.equal(store.get('moss').status, 'paused');
  assert.equal(bridge.sent('cancel_install').length, 1);
  bridge.emit('install-progress', {slug: 'moss', platform: 'mac', done: 10, total: 100, label: ''});
  assert.equal(bridge.sent('cancel_install').length, 2);
  installs[0].run.resolve(null);  // the install finished before it saw the flag
  await settle();
  assert.equal(store.get('moss').status, 'installed');
});

test('Resume pressed while the paused install is still stopping runs it again', async () => {
  const {store, installs} = storeWithInstall();
  store.enqueue('moss');
  await settle();
  store.pause('moss');
  store.enqueue('moss');
  installs[0].run.reject('cancelled');
  await settle();
  assert.equal(installs.length, 2);
  assert.equal(installs[1].args.installDir, installs[0].args.installDir);
});

test('a game that exits before the launch is answered is not left playing; hydrate reads what runs', async () => {
  const {store, bridge} = storeWithInstall([{slug: 'moss', platform: 'mac', installPath: '/g/moss', version: '1.2'}]);
  await store.hydrate([...store.catalog.values()]);
  const launched = new Deferred<null>();
  const running: string[] = ['moss|mac'];
  bridge.answers.launch_game = () => launched.promise;
  bridge.answers.running_games = () => [...running];
  const launch = store.launch('moss');
  bridge.emit('game-exited', {slug: 'moss', platform: 'mac'});
  running.length = 0;
  launched.resolve(null);
  await launch;
  assert.equal(store.get('moss').status, 'installed');

  running.push('moss|mac');
  const reloaded = storeWithInstall([{slug: 'moss', platform: 'mac', installPath: '/g/moss', version: '1.2'}]);
  reloaded.bridge.answers.running_games = () => ['moss|mac'];
  await reloaded.store.hydrate([...reloaded.store.catalog.values()]);
  assert.equal(reloaded.store.get('moss').status, 'playing');
});

test('uninstall is refused during the install and drops the game from the queue and the paused set', async () => {
  const records = [
    {slug: 'moss', platform: 'mac', installPath: '/g/moss', version: '1.0'},
    {slug: 'fern', platform: 'mac', installPath: '/g/fern', version: '2.0'},
  ];
  const {store, bridge, installs} = storeWithInstall(records);
  await store.hydrate([...store.catalog.values()]);
  store.enqueue('moss');
  store.enqueue('fern');
  await settle();
  await assert.rejects(store.uninstall('moss'), /being installed/);
  assert.equal(bridge.sent('uninstall_game').length, 0);
  await store.uninstall('fern');
  assert.deepEqual(store.queue.queued(), []);
  assert.equal(store.installedOn('fern', 'mac'), false);
  installs[0].run.resolve(null);
  await settle();
  assert.equal(installs.length, 1, 'the uninstalled game was not installed afterwards');
});

test('stopping every install for a logout waits for the running one to end', async () => {
  const {store, bridge, installs} = storeWithInstall();
  store.enqueue('moss');
  store.enqueue('fern');
  await settle();
  let stopped = false;
  const stopping = store.stopAllInstalls().then(() => (stopped = true));
  await settle();
  assert.equal(stopped, false);
  assert.deepEqual(bridge.sent('cancel_install').map((c) => c.args), [{slug: 'moss', platform: 'mac'}]);
  installs[0].run.reject('cancelled');
  await stopping;
  assert.equal(store.hasInstallWork(), false);
  assert.equal(installs.length, 1);
  assert.equal(bridge.sent('discard_partial').length, 0, 'what was fetched is kept for Resume');
});

test('a verify that finds damage queues the repair into the recorded folder', async () => {
  const {store, bridge, installs} =
    storeWithInstall([{slug: 'moss', platform: 'mac', installPath: '/g/moss', version: '1.2'}]);
  await store.hydrate([...store.catalog.values()]);
  bridge.answers.verify_game = () => ({missing: 1, mismatched: 0});
  const report = await store.verify('moss');
  assert.deepEqual(report, {missing: 1, mismatched: 0});
  await settle();
  assert.equal(installs[0].args.installDir, '/g/moss');
  assert.equal(store.get('moss').status, 'downloading');
});

test("the active installs are every platform's, each once; updatable lists the current platform only", async () => {
  const storage = new MemoryStorage();
  // An unfinished install of another platform comes back paused, and is listed all the same.
  storage.setItem(INSTALL_FOLDERS_KEY, JSON.stringify({'moss|pc': '/g/moss-pc'}));
  const {store} = storeWithInstall(
    [
      {slug: 'moss', platform: 'mac', installPath: '/g/moss', version: '1.0'},
      {slug: 'fern', platform: 'pc', installPath: '/g/fern', version: '1.0'},
    ],
    storage,
  );
  await store.hydrate([...store.catalog.values(), testGame('locked', {unlocked: false})]);
  assert.ok(store.paused.has('moss|pc'));
  assert.deepEqual(store.updatable(), ['moss']);
  store.enqueue('fern');
  store.enqueue('locked');
  store.pause('locked');
  // Paused while it still runs: installing and paused at once, listed once.
  store.pause('fern');
  assert.ok(store.installing.has('fern|mac') && store.paused.has('fern|mac'));
  assert.deepEqual(store.activeInstalls(), [
    {slug: 'fern', platform: 'mac'},
    {slug: 'moss', platform: 'pc'},
    {slug: 'locked', platform: 'mac'},
  ]);
});

test('records: a failed scan falls back to the index, and when both fail the records stay', async () => {
  const record = {slug: 'moss', platform: 'mac', installPath: '/g/moss', version: '1.2'};
  const {store, bridge} = storeWithInstall([record]);
  bridge.answers.scan_installs = () => { throw 'permission denied'; };
  await store.hydrate([...store.catalog.values()]);
  assert.ok(store.installedOn('moss', 'mac'));
  bridge.answers.installed_records = () => { throw 'index unreadable'; };
  await store.hydrate([...store.catalog.values()]);
  assert.ok(store.installedOn('moss', 'mac'), 'the old records are kept');
  assert.equal(await store.rescanInto('/elsewhere'), 0);
  assert.ok(store.installedOn('moss', 'mac'));
  bridge.answers.scan_installs = () => [record, {...record, slug: 'fern'}];
  assert.equal(await store.rescanInto('/elsewhere'), 2);
  assert.ok(store.installedOn('fern', 'mac'));
});

test('a new install location after a failed install is used, and the failed partial folder discarded', async () => {
  const {store, bridge, installs} = storeWithInstall();
  store.setInstallTarget('moss', '/mnt/full');
  store.enqueue('moss');
  await settle();
  installs[0].run.reject('No space left on device');
  await settle();
  assert.equal(store.get('moss').status, 'not-installed');
  store.setInstallTarget('moss', '/mnt/big');
  assert.equal(store.folderFor('moss'), '/mnt/big/moss/mac', 'the page shows where the next install goes');
  store.enqueue('moss');
  await settle();
  assert.equal(installs[1].args.installDir, '/mnt/big/moss/mac');
  assert.deepEqual(bridge.sent('discard_partial').map((c) => c.args), [{installDir: '/mnt/full/moss/mac'}]);

  // Tried again in the same place, the failed install resumes from what it fetched.
  store.enqueue('fern');
  installs[1].run.resolve(null);
  await settle();
  installs[2].run.reject('HTTP status 503 Service Unavailable');
  await settle();
  store.enqueue('fern');
  await settle();
  assert.equal(installs[3].args.installDir, installs[2].args.installDir);
  assert.equal(bridge.sent('discard_partial').length, 1);
});

test('after a restart a failed install is not paused; unfinished installs the catalog lost are dropped', async () => {
  const storage = new MemoryStorage();
  storage.setItem(INSTALL_FOLDERS_KEY, JSON.stringify({'fern|pc': '/g/fern-pc'}));
  const first = storeWithInstall([], storage);
  first.store.enqueue('moss');
  first.store.enqueue('fern');
  await settle();
  first.installs[0].run.reject('HTTP status 503 Service Unavailable');
  await settle();
  assert.equal(first.store.get('fern').status, 'downloading');

  // The launcher closes while fern installs; the next catalog no longer lists fern.
  const second = storeWithInstall([], storage);
  await second.store.hydrate([testGame('moss')]);
  assert.equal(second.store.get('moss').status, 'not-installed');
  assert.equal(second.store.get('fern').status, 'not-installed');
  assert.deepEqual(second.store.activeInstalls(), [{slug: 'fern', platform: 'pc'}], 'only the PC install is left');
  assert.deepEqual(
    JSON.parse(storage.getItem(INSTALL_FOLDERS_KEY) ?? '{}'), {'fern|pc': '/g/fern-pc'}, "another platform's unfinished install is not judged by this catalog"
  );
  assert.equal(second.bridge.sent('discard_partial').length, 0, 'no files are deleted for it');
});

test('Cancel, then Install and Pause while the cancelled run stops: the folder is kept for Resume', async () => {
  const {store, bridge, installs, storage} = storeWithInstall();
  store.enqueue('moss');
  await settle();
  const cancelled = store.cancel('moss');
  store.enqueue('moss');
  store.pause('moss');
  installs[0].run.reject('cancelled');
  await cancelled;
  await settle();
  assert.equal(bridge.sent('discard_partial').length, 0);
  assert.equal(store.get('moss').status, 'paused');
  assert.deepEqual(JSON.parse(storage.getItem(INSTALL_FOLDERS_KEY) ?? '{}'), {'moss|mac': installs[0].args.installDir});
});

test('a cancel that came before the stop flag existed is sent again while the install reports', async () => {
  const {store, bridge, installs} = storeWithInstall();
  await store.hydrate([...store.catalog.values()]);
  store.enqueue('moss');
  await settle();
  const cancelled = store.cancel('moss');
  assert.equal(bridge.sent('cancel_install').length, 1);
  bridge.emit('install-progress', {slug: 'moss', platform: 'mac', done: 10, total: 100, label: ''});
  assert.equal(bridge.sent('cancel_install').length, 2);
  installs[0].run.reject('cancelled');
  await cancelled;
  assert.equal(bridge.sent('discard_partial').length, 1);
  assert.equal(store.get('moss').status, 'not-installed');
});

test('a scan is refused while an install runs or waits, as at start', async () => {
  const {store, bridge, installs} = storeWithInstall();
  store.enqueue('moss');
  store.enqueue('fern');
  await settle();
  await assert.rejects(store.rescanInto('/mnt/big'), /An install is running or waiting/);
  installs[0].run.resolve(null);
  await settle();
  await assert.rejects(store.rescanInto('/mnt/big'), /An install is running or waiting/, 'fern still installs');
  assert.equal(bridge.sent('scan_installs').length, 0);
  installs[1].run.resolve(null);
  await settle();
  assert.equal(await store.rescanInto('/mnt/big'), 0);
  assert.equal(bridge.sent('scan_installs').length, 1);
});

test('a repair that a verify queued says when it has ended; a failed one says it was a repair', async () => {
  const {store, bridge, installs} =
    storeWithInstall([{slug: 'moss', platform: 'mac', installPath: '/g/moss', version: '1.2'}]);
  await store.hydrate([...store.catalog.values()]);
  const told: string[] = [];
  store.onRepaired((slug, platform) => told.push(`repaired ${slug}|${platform}`));
  store.onInstallFailed((slug, platform, text, repair) => told.push(`${repair ? 'repair' : 'install'} failed ${slug}|${platform}: ${text}`));
  bridge.answers.verify_game = () => ({missing: 0, mismatched: 2});
  await store.verify('moss');
  await settle();
  installs[0].run.resolve(null);
  await settle();
  assert.deepEqual(told, ['repaired moss|mac']);

  await store.verify('moss');
  await settle();
  installs[1].run.reject('HTTP status 404 Not Found');
  await settle();
  store.enqueue('fern');
  await settle();
  installs[2].run.reject('HTTP status 404 Not Found');
  await settle();
  store.enqueue('moss');  // an ordinary install of moss afterwards is no repair
  await settle();
  installs[3].run.resolve(null);
  await settle();
  assert.deepEqual(told, [
    'repaired moss|mac',
    'repair failed moss|mac: HTTP status 404 Not Found',
    'install failed fern|mac: HTTP status 404 Not Found',
  ]);
});

test("progress of keys not installing is dropped; another platform's progress is kept without a repaint", async () => {
  const {store, bridge, installs} = storeWithInstall();
  await store.hydrate([...store.catalog.values()]);
  const repainted: string[] = [];
  store.onProgress((slug) => repainted.push(slug));
  store.enqueue('moss');
  await settle();
  const event = (slug: string, platform: string, done: number) =>
    bridge.emit('install-progress', {slug, platform, done, total: 100, label: ''});
  event('fern', 'mac', 5);
  event('moss', 'pc', 6);
  assert.equal(store.progress.size, 0);
  store.setPlatform('pc');
  event('moss', 'mac', 7);
  assert.deepEqual(store.progress.get('moss|mac'), {done: 7, total: 100});
  assert.deepEqual(repainted, []);
  store.setPlatform('mac');
  event('moss', 'mac', 8);
  assert.deepEqual(repainted, ['moss']);
  installs[0].run.resolve(null);
  await settle();
  event('moss', 'mac', 9);
  assert.deepEqual(repainted, ['moss'], 'events after the install ended are dropped');
});

test('only "cancelled" after a pause or cancel the member asked for is a cancellation', async () => {
  // [what, the native text, what the member did while it ran, a failure is told, paused after]
  type Row = [string, string, 'nothing' | 'pause' | 'cancel', boolean, boolean];
  const rows: Row[] = [
    ['a file whose name holds "cancel"', 'gui/cancel_button.png: No space left on device', 'nothing', true, false],
    ['the word in another case', 'Cancelled by the service', 'nothing', true, false],
    ['"cancelled" nobody asked for', 'cancelled', 'nothing', true, false],
    ['"cancelled" with words around it', 'install cancelled', 'cancel', true, false],
    ['a pause', 'cancelled', 'pause', false, true],
    ['a cancel', 'cancelled', 'cancel', false, false],
    ['a real failure while pausing', 'gui/cancel_button.png: No space left on device', 'pause', true, true],
  ];
  for (const [what, text, act, told, paused] of rows) {
    const {store, installs, storage} = storeWithInstall();
    const failures: string[] = [];
    store.onInstallFailed((_slug, _platform, failure) => failures.push(failure));
    store.enqueue('moss');
    await settle();
    if (act === 'pause') store.pause('moss');
    const cancelled = act === 'cancel' ? store.cancel('moss') : Promise.resolve();
    installs[0].run.reject(text);
    await cancelled;
    await settle();
    assert.deepEqual(failures, told ? [text] : [], what);
    assert.equal(store.get('moss').error, told ? text : undefined, what);
    assert.equal(store.get('moss').status, paused ? 'paused' : 'not-installed', what);
    // Only a paused install stays an unfinished one to resume after a restart.
    const remembered = JSON.parse(storage.getItem(INSTALL_FOLDERS_KEY) ?? '{}') as Record<string, string>;
    assert.equal('moss|mac' in remembered, paused, what);
  }
});

test("Downloads lists another platform's installs and, after a restart, its paused one once its catalog is loaded", async () => {
  const storage = new MemoryStorage();
  const first = storeWithInstall([], storage);
  await first.store.hydrate([...first.store.catalog.values()]);
  first.store.setPlatform('pc');
  first.store.setCatalog([testGame('moss', {platform: 'pc'})]);
  first.store.enqueue('moss');
  first.store.enqueue('fern', 'mac');
  await settle();
  const painted: string[] = [];
  first.store.onInstallProgress((slug, platform) => painted.push(`${slug}|${platform}`));
  // The member goes back to the Mac catalog while the PC install runs.
  first.store.setPlatform('mac');
  first.store.setCatalog([...storeWithInstall().store.catalog.values()]);
  first.bridge.emit(
    'install-progress', {slug: 'moss', platform: 'pc', done: 3 * 1024 * 1024, total: 4 * 1024 * 1024, label: ''}
  );
  assert.deepEqual(painted, ['moss|pc']);
  assert.deepEqual(first.store.activeInstalls(), [
    {slug: 'moss', platform: 'pc'},
    {slug: 'fern', platform: 'mac'},
  ]);
  assert.equal(first.store.get('moss', 'pc').status, 'downloading');
  assert.equal(first.store.gameOn('moss', 'pc')?.platform, 'pc');
  // Paused from its Downloads row while another catalog is browsed: it stops with how far it came.
  first.store.pause('moss', 'pc');
  assert.deepEqual(first.bridge.sent('cancel_install').at(-1)?.args, {slug: 'moss', platform: 'pc'});
  first.installs[0].run.reject('cancelled');
  await settle();
  assert.deepEqual(first.store.get('moss', 'pc').pausedAt, {done: 3 * 1024 * 1024, total: 4 * 1024 * 1024});
  assert.equal(first.store.get('moss', 'pc').error, undefined);
  first.installs[1].run.resolve(null);
  await settle();

  // After a restart the catalog starts on Mac: the paused PC install is active, and its catalog is
  // the one to load for its row.
  const second = storeWithInstall([], storage);
  await second.store.hydrate([...second.store.catalog.values()]);
  assert.deepEqual(second.store.activeInstalls(), [{slug: 'moss', platform: 'pc'}]);
  assert.equal(second.store.get('moss', 'pc').status, 'paused');
  assert.deepEqual(second.store.get('moss', 'pc').pausedAt, {done: 3 * 1024 * 1024, total: 4 * 1024 * 1024});
  assert.deepEqual(second.store.catalogsMissing(), ['pc']);
  assert.equal(second.store.gameOn('moss', 'pc'), undefined);
  second.store.addCatalog('pc', [testGame('moss', {platform: 'pc'})]);
  assert.deepEqual(second.store.catalogsMissing(), []);
  assert.equal(second.store.platform, 'mac', 'loading it does not switch the catalog');
  assert.equal(second.store.gameOn('moss', 'pc')?.platform, 'pc');
  // Resumed from its row, it installs into the folder it wrote.
  second.store.enqueue('moss', 'pc');
  await settle();
  assert.deepEqual(
    second.installs[0].args, {slug: 'moss', platform: 'pc', installDir: first.installs[0].args.installDir}
  );
  second.installs[0].run.resolve(null);
  await settle();
  assert.deepEqual(second.store.activeInstalls(), []);
  assert.equal(second.store.get('moss', 'pc').pausedAt, undefined);

  // A PC catalog that no longer lists a paused game drops it, as the current catalog does.
  storage.setItem(INSTALL_FOLDERS_KEY, JSON.stringify({'gone|pc': '/g/gone'}));
  const third = storeWithInstall([], storage);
  await third.store.hydrate([...third.store.catalog.values()]);
  assert.deepEqual(third.store.activeInstalls(), [{slug: 'gone', platform: 'pc'}]);
  third.store.addCatalog('pc', [testGame('moss', {platform: 'pc'})]);
  assert.deepEqual(third.store.activeInstalls(), []);
});
