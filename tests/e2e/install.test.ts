// Installs driven through the real page's store against the real install engine: pause and resume
// (the resume continues the partial file with a Range request), cancelling a running fresh
// install, cancelling while an archive unpacks, cancelling an update, and a failing install.

import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import {mkdtemp, readdir, rm, stat, writeFile} from 'node:fs/promises';
import {tmpdir} from 'node:os';
import path from 'node:path';
import {test} from 'node:test';
import type {Page} from 'playwright-core';
import {card, exists, installedRecords, pill, signIn, snap, waitText} from './flows';
import {until, withLauncher, type Bridge, type Launcher} from './harness';

const MB = 1024 * 1024;

// Waits until the fake service holds a stalled answer, so the install is surely mid-transfer.
function stalled(bridge: Bridge): Promise<true> {
  return until('a stalled transfer', async () => ((await bridge.fake<number>('stalls_waiting')) > 0 ? true : undefined));
}

// Every file below `dir`, relative to it.
async function files(dir: string): Promise<string[]> {
  const entries = await readdir(dir, {recursive: true, withFileTypes: true});
  return entries.filter((e) => e.isFile()).map((e) => path.relative(dir, path.join(e.parentPath, e.name))).sort();
}

async function openBrowse(launcher: Launcher): Promise<Page> {
  await signIn(launcher);
  await launcher.page.click('#nav-browse');
  return launcher.page;
}

// Starts installing brook file by file from its game page, the transfer of data/file0.bin stalled
// by the service after its first MiB, and pauses once that MiB is on disk: the service has sent it
// before it stalls, but on a busy machine the launcher may not have read it yet, and pausing then
// would leave nothing to resume from. Answers the install's folder.
async function pauseAfterTheFirstMiB(launcher: Launcher, stallTarget: string): Promise<string> {
  const {bridge, dirs} = launcher;
  await bridge.fake('add_fault', {target: '/bundle', kind: 'status', status: 503});
  await bridge.fake('add_fault', {target: stallTarget, kind: 'stall', at: MB, times: 1});
  const page = await openBrowse(launcher);
  await page.click(`${card('brook')} .gc-title`);
  await page.click('#detail-primary-btn');
  await stalled(bridge);
  const folder = path.join(dirs.home, 'QuillmossGames', 'brook', 'mac');
  const partial = path.join(folder, 'data', 'file0.bin.part');
  await until('the first MiB on disk', async () => ((await stat(partial)).size === MB ? true : undefined));
  await page.click('#detail-pause-btn');
  await waitText(page, '#detail-primary-btn', '▶ Resume');
  return folder;
}

test('a paused install keeps its partial file and Resume continues it with a Range request', async () => {
  await withLauncher(async (launcher) => {
    const {bridge} = launcher;
    await bridge.fake('add_game', {slug: 'brook', title: 'Brook', sizes: [3 * MB], seed: 3});
    // Without the bundle stream the install fetches the file itself and stops after 1 MiB of it.
    const folder = await pauseAfterTheFirstMiB(launcher, '/storage');
    const {page} = launcher;
    assert.ok(await exists(folder), 'the paused install keeps its folder');
    await bridge.fake('release_stalls');
    await bridge.fake('clear_requests');

    await page.click('#detail-primary-btn');
    await waitText(page, '#detail-primary-btn', '▶ Play');
    const ranges = (await bridge.requests('/storage'))
                     .map((r) => Object.entries(r.headers).find(([name]) => name.toLowerCase() === 'range')?.[1])
                     .filter((range): range is string => range !== undefined);
    assert.deepEqual(ranges, [`bytes=${MB}-`]);
    assert.deepEqual(
      (await installedRecords(launcher)).map((r) => [r.slug, r.installPath, r.version]),
      [['brook', folder, '1.0']],
    );
    const left = await files(folder);
    assert.ok(left.includes('data/file0.bin'), JSON.stringify(left));
    assert.ok(!left.some((f) => f.endsWith('.part')), JSON.stringify(left));
  });
});

test('a paused install cancelled after the launcher restarts leaves none of its files', async () => {
  await withLauncher(async (launcher) => {
    const {bridge} = launcher;
    await bridge.fake('add_game', {slug: 'brook', title: 'Brook', sizes: [3 * MB, 200_000], seed: 3});
    // The larger file stops after 1 MiB; the other one may arrive whole meanwhile.
    const key = await bridge.fake<string>('file_key', {slug: 'brook', path: 'data/file0.bin'});
    const folder = await pauseAfterTheFirstMiB(launcher, key);
    const {page} = launcher;
    await bridge.fake('release_stalls');
    // The member keeps a file of their own in the folder meanwhile.
    await writeFile(path.join(folder, 'notes.txt'), 'mine');

    // A new launcher process knows the unfinished install only from the folder's records.
    await launcher.restartLauncher();
    await page.waitForSelector('#sb');
    await page.click('#nav-browse');
    await page.click(`${card('brook')} .gc-title`);
    await waitText(page, '#detail-primary-btn', '▶ Resume');
    await page.click('#detail-cancel-btn');
    await waitText(page, '#detail-primary-btn', '⬇ Install v1.0');
    await until('the install\'s files to go', async () => {
      const left = await files(folder);
      return left.length === 1 ? left : undefined;
    });
    assert.deepEqual(await files(folder), ['notes.txt']);
    assert.deepEqual(await installedRecords(launcher), []);
  });
});

test('cancelling a running fresh install removes its folder once the install has ended', async () => {
  await withLauncher(async (launcher) => {
    const {bridge, dirs} = launcher;
    await bridge.fake('add_game', {slug: 'cinder', title: 'Cinder', sizes: [2 * MB, 2 * MB], seed: 4});
    await bridge.fake('add_fault', {target: '/bundle', kind: 'stall', at: MB, times: 1});
    const page = await openBrowse(launcher);
    await page.click(pill('cinder'));
    await waitText(page, pill('cinder'), 'Installing… ✕');
    await stalled(bridge);
    const folder = path.join(dirs.home, 'QuillmossGames', 'cinder', 'mac');
    assert.ok(await exists(folder), 'the install writes into its folder');
    await snap(page, 'install-running');

    await page.click(pill('cinder'));
    await waitText(page, pill('cinder'), 'Install');
    await until('the folder to go', async () => ((await exists(folder)) ? undefined : true));
    // What the stalled answer still delivers reaches nobody.
    await bridge.fake('release_stalls');
    assert.equal(await exists(folder), false);
    // The game's folder above it was made by the install too, and is empty now.
    assert.equal(await exists(path.dirname(folder)), false, 'the empty game folder stays');
    assert.deepEqual(await installedRecords(launcher), []);
    // Cancelling is no failure.
    assert.equal(await page.locator('[data-modal="message"]').count(), 0);
  });
});

test('cancelling while a large archive unpacks ends the install at once and removes what it wrote', async () => {
  // Three GiB of zeros pack into a few MiB: the download is short and the unpacking long. The
  // archive is made before the launcher starts, whose connections would not wait for it.
  const made = await mkdtemp(path.join(tmpdir(), 'qmx-e2e-zip-'));
  const zip = path.join(made, 'game.zip');
  execFileSync('python3', [
    '-c',
    `
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
    z.writestr("Game.app/Contents/MacOS/game", "bin")
    with z.open("data/big.bin", "w", force_zip64=True) as f:
        chunk = bytes(1 << 20)
        for _ in range(3072):
            f.write(chunk)
`,
    zip,
  ]);
  await withLauncher(async (launcher) => {
    const {bridge, dirs} = launcher;
    await bridge.fake(
      'add_game', {slug: 'gale', title: 'Gale', distribution: 'archive', files: [{path: 'game.zip', from: zip}]}
    );
    const page = await openBrowse(launcher);
    await page.click(pill('gale'));
    await waitText(page, pill('gale'), 'Installing… ✕');
    const folder = path.join(dirs.home, 'QuillmossGames', 'gale', 'mac');
    const partial = path.join(folder, 'data', 'big.bin.part');
    await until('the large entry being written', async () => ((await stat(partial).catch(() => undefined))?.size ?? 0) > 0 ? true : undefined);

    // The folder goes once the install has answered: the time until then is a figure for a person
    // to read, and the test checks what the cancel leaves.
    const asked = performance.now();
    await page.click(pill('gale'));
    await until('the folder to go', async () => ((await exists(folder)) ? undefined : true));
    console.log(`cancel while unpacking, to the install's answer and its folder gone: ${Math.round(performance.now() - asked)} ms`);
    await waitText(page, pill('gale'), 'Install');
    assert.deepEqual(await installedRecords(launcher), []);
    assert.equal(await page.locator('[data-modal="message"]').count(), 0);
  }).finally(() => rm(made, {recursive: true, force: true}));
});

test('cancelling an update keeps the installed game and its folder', async () => {
  await withLauncher(async (launcher) => {
    const {bridge, dirs} = launcher;
    await bridge.fake('add_game', {slug: 'dune', title: 'Dune Song', sizes: [600_000, 400_000, 5000], seed: 5});
    const page = await openBrowse(launcher);
    await page.click(pill('dune'));
    await waitText(page, pill('dune'), '▶ Play');
    const folder = path.join(dirs.home, 'QuillmossGames', 'dune', 'mac');
    const before = await files(folder);

    await bridge.fake(
      'add_game', {slug: 'dune', version: '1.1', sizes: [600_000, 400_000, 5000], seed: 5, mutateSeed: 9}
    );
    await bridge.fake('add_fault', {target: '/storage', kind: 'stall', at: 0, times: 1});
    await page.click('#refresh-btn');
    await page.click(`${card('dune')} [data-act="update"]`);
    await waitText(page, pill('dune'), 'Installing… ✕');
    await stalled(bridge);

    await page.click(pill('dune'));
    await waitText(page, pill('dune'), '▶ Play');
    await bridge.fake('release_stalls');
    assert.ok(await exists(folder), 'cancelling the update removed the installed game');
    assert.deepEqual(await files(folder), before);
    assert.deepEqual(
      (await installedRecords(launcher)).map((r) => [r.slug, r.version]),
      [['dune', '1.0']],
    );
  });
});

test('a failing install says which game failed and why, and the game can be installed again', async () => {
  await withLauncher(async (launcher) => {
    const {bridge} = launcher;
    await bridge.fake('add_game', {slug: 'ember', title: 'Ember <Academy>', sizes: [10_000], seed: 6});
    await bridge.fake('add_fault', {target: '/manifest', kind: 'status', status: 500, times: 1});
    const page = await openBrowse(launcher);
    await page.click(pill('ember'));

    const modal = page.locator('[data-modal="message"].open');
    await modal.waitFor();
    assert.equal((await modal.locator('.modal-title').textContent())?.trim(), "Couldn't install Ember <Academy>");
    const text = (await modal.locator('.modal-text').textContent()) ?? '';
    assert.match(text, /500/);
    await snap(page, 'install-failed');
    await waitText(page, pill('ember'), 'Install');

    await page.keyboard.press('Escape');
    await modal.waitFor({state: 'detached'});
    await page.click(pill('ember'));
    await waitText(page, pill('ember'), '▶ Play');
  });
});

test('after a failed install a new install location is used and the failed partial folder removed', async () => {
  await withLauncher(async (launcher) => {
    const {bridge, dirs} = launcher;
    await bridge.fake('add_game', {slug: 'fern', title: 'Fern', sizes: [600_000, 400_000], seed: 7});
    // Every transfer of a file breaks off part-way: the install fails with partial files.
    await bridge.fake('add_fault', {target: '/bundle', kind: 'status', status: 503});
    await bridge.fake('add_fault', {target: '/storage', kind: 'cut', at: 300_000});
    const page = await openBrowse(launcher);
    await page.click(`${card('fern')} .gc-title`);
    const full = path.join(dirs.home, 'Full Disk');
    const big = path.join(dirs.home, 'Big Disk');
    await bridge.answerDialog(full);
    await page.click('#install-target-btn');
    await waitText(page, '.bar-where .path', full);
    await page.click('#detail-primary-btn');

    const failed = page.locator('[data-modal="message"].open');
    await failed.waitFor({timeout: 60_000});
    await page.keyboard.press('Escape');
    await failed.waitFor({state: 'detached'});
    const partial = path.join(full, 'fern', 'mac');
    const written = await files(partial);
    assert.ok(written.length > 0, 'the failed install wrote into its folder');

    await bridge.fake('clear_faults');
    await bridge.answerDialog(big);
    await page.click('#install-target-btn');
    await waitText(page, '.bar-where .path', big);
    await page.click('#detail-primary-btn');
    await waitText(page, '#detail-primary-btn', '▶ Play');
    assert.deepEqual(
      (await installedRecords(launcher)).map((r) => [r.slug, r.installPath]),
      [['fern', path.join(big, 'fern', 'mac')]],
    );
    // What the failed install wrote is discarded (a folder it made stays while not empty of folders).
    await until('the failed install\'s files to go', async () => {
      const left = (await exists(partial)) ? await files(partial) : [];
      return left.length === 0 ? true : undefined;
    });
  });
});
