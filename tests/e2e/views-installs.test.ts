// The views driving installs as a member would: cards, the game page, Downloads and Updates,
// against the real commands and the fake studio service.

import assert from 'node:assert/strict';
import {cp, mkdir, readdir, readFile, rm, writeFile} from 'node:fs/promises';
import path from 'node:path';
import {test} from 'node:test';
import type {Page} from 'playwright-core';
import {
  card,
  closeModals,
  exists,
  installedRecords,
  message,
  pill,
  signInWithButton,
  snap,
  text,
  waitText,
} from './flows';
import {until, withLauncher} from './harness';

const MB = 1024 * 1024;

async function waitInstalled(page: Page, slug: string): Promise<void> {
  await waitText(page, pill(slug), '▶ Play');
}

test('an install from a card shows a moving progress line and the Downloads badge; a second game waits in the queue', async () => {
  await withLauncher(async (launcher) => {
    const {bridge} = launcher;
    await bridge.fake('add_game', {slug: 'brook', title: 'Brook', sizes: [2 * MB, 2 * MB, 2 * MB], seed: 3});
    await bridge.fake('add_game', {slug: 'cinder', title: 'Cinder', sizes: [300_000, 1000], seed: 4});
    // The first install's stream stops after its first file until the test lets it go on.
    await bridge.fake('add_fault', {target: '/bundle', kind: 'stall', at: 2 * MB + 4096, times: 1});
    const page = await signInWithButton(launcher);
    await page.click('#nav-browse');

    // Every text the progress line shows, in order.
    await page.evaluate(() => {
      const seen: string[] = [];
      (window as unknown as {seenLines: string[]}).seenLines = seen;
      new MutationObserver(() => {
        const line = document.querySelector('[data-progress-line="brook"]');
        const t = line?.textContent ?? '';
        if (t && seen[seen.length - 1] !== t) seen.push(t);
      }).observe(document.body, {subtree: true, childList: true, characterData: true});
    });
    await page.click(pill('brook'));
    await waitText(page, pill('brook'), 'Installing… ✕');
    await waitText(page, '#nav-badge-downloads', '1');
    await waitText(page, `[data-progress-line="brook"]`, /^33% · 2 MB \/ 6 MB$/);

    await page.click(pill('cinder'));
    await waitText(page, pill('cinder'), 'Queued ✕');
    await waitText(page, '#nav-badge-downloads', '2');
    await page.click('#nav-downloads');
    const rows = await page.$$eval(
      '.download-row', (els) => els.map((e) => [e.getAttribute('data-slug'), e.querySelector('.row-state')?.textContent ?? ''])
    );
    assert.deepEqual(rows, [
      ['brook', ''],
      ['cinder', 'Queued'],
    ]);

    await bridge.fake('release_stalls');
    await page.waitForSelector('.empty-state', {timeout: 60_000});
    assert.equal(await page.isHidden('#nav-badge-downloads'), true);
    const lines = await page.evaluate(() => (window as unknown as {seenLines: string[]}).seenLines);
    assert.ok(lines.includes('33% · 2 MB / 6 MB'), JSON.stringify(lines));
    for (const line of lines) {
      const percent = Number(/^(\d+)%/.exec(line)?.[1] ?? '0');
      assert.ok(percent <= 100, line);
    }
    assert.deepEqual((await installedRecords(launcher)).map((r) => r.slug).sort(), ['brook', 'cinder']);
    await page.click('#nav-library');
    await waitText(page, '.view-sub', 'Games installed on this device · 2.');
  });
});

test('pause, resume and cancel from the game page and from Downloads', async () => {
  await withLauncher(async (launcher) => {
    const {bridge, dirs} = launcher;
    await bridge.fake('add_game', {slug: 'brook', title: 'Brook', sizes: [2 * MB, 2 * MB, 2 * MB], seed: 3});
    await bridge.fake('add_fault', {target: '/storage', kind: 'stall', at: 512 * 1024});
    await bridge.fake('add_fault', {target: '/bundle', kind: 'stall', at: 512 * 1024});
    const page = await signInWithButton(launcher);
    await page.click('#nav-browse');
    await page.click(`${card('brook')} .gc-title`);
    await page.waitForSelector('#detail-primary-btn');
    assert.equal(await text(page, '#detail-primary-btn'), '⬇ Install v1.0');

    await page.click('#detail-primary-btn');
    await waitText(page, '#detail-primary-btn', 'Installing…');
    await page.click('#detail-pause-btn');
    await waitText(page, '#detail-primary-btn', '▶ Resume');
    assert.equal(await page.isDisabled('#detail-pause-btn'), true);

    // Resume from Downloads, then pause there again and cancel there.
    await page.click('#nav-downloads');
    await page.click('.download-row [data-act="resume"]');
    await page.waitForSelector('.download-row [data-act="pause"]');
    await page.click('.download-row [data-act="pause"]');
    await waitText(page, '.download-row .row-state', 'Paused');
    await page.click('.download-row [data-act="cancel"]');
    await page.waitForSelector('.empty-state');

    // Cancel from the game page while it runs: the partial folder goes once the install stopped.
    await page.click('#nav-browse');
    await page.click(`${card('brook')} .gc-title`);
    await page.click('#detail-primary-btn');
    await waitText(page, '#detail-primary-btn', 'Installing…');
    const folder = await text(page, '.bar-where .path');
    assert.equal(folder, path.join(dirs.home, 'QuillmossGames', 'brook', 'mac'));
    await until('the install to create its folder', async () => ((await exists(folder)) ? true : undefined));
    await page.click('#detail-cancel-btn');
    await waitText(page, '#detail-primary-btn', '⬇ Install v1.0');
    await bridge.fake('clear_faults');
    await bridge.fake('release_stalls');
    await until(`${folder} to go`, async () => ((await exists(folder)) ? undefined : true));
    assert.deepEqual(await installedRecords(launcher), []);
  });
});

test('an update from Updates and "Update all" fetch patches; verify repairs one corrupted file', async () => {
  await withLauncher(async (launcher) => {
    const {bridge} = launcher;
    for (const [slug, seed] of [['brook', 3], ['cinder', 4], ] as const)
      await bridge.fake(
        'add_game', {slug, title: slug[0].toUpperCase() + slug.slice(1), sizes: [600_000, 400_000, 5000], seed}
      );
    const page = await signInWithButton(launcher);
    await page.click('#nav-browse');
    await page.click(pill('brook'));
    await waitInstalled(page, 'brook');
    await page.click(pill('cinder'));
    await waitInstalled(page, 'cinder');

    // New versions of both: the same files, changed a little.
    for (const [slug, seed] of [['brook', 3], ['cinder', 4], ] as const)
      await bridge.fake('add_game', {slug, version: '1.1', sizes: [600_000, 400_000, 5000], seed, mutateSeed: 9});
    await bridge.fake('clear_requests');
    await page.click('#refresh-btn');
    await waitText(page, '#nav-badge-updates', '2');
    await page.click('#nav-updates');
    const rows =
      await page.$$eval('.update-row', (els) => els.map((e) => (e.querySelector('.row-sub')?.textContent ?? '').trim()));
    assert.deepEqual(rows, ['v1.0 → v1.1', 'v1.0 → v1.1']);
    await page.click('.update-row[data-slug="brook"] [data-act="update"]');
    await page.waitForSelector('.update-row[data-slug="brook"]', {state: 'detached', timeout: 60_000});
    await page.click('#update-all-btn');
    await page.waitForSelector('.empty-state', {timeout: 60_000});
    await page.waitForFunction(() => document.querySelector('#nav-badge-updates')?.hasAttribute('hidden'));
    await page.waitForFunction(async () => {
      const records = (await window.__QMX__.invoke('installed_records')) as {version: string}[];
      return records.length === 2 && records.every((r) => r.version === '1.1');
    });
    const patches = (await bridge.requests('/storage')).filter((r) => r.path.includes('/patches/'));
    assert.ok(patches.some((r) => r.path.includes('/brook/')), 'no patch of brook was fetched');
    assert.ok(patches.some((r) => r.path.includes('/cinder/')), 'no patch of cinder was fetched');

    // Damage one file of brook: verify names it and repairs it; a second verify finds it whole.
    await page.click('#nav-library');
    await page.click(`${card('brook')} .gc-title`);
    const folder = await text(page, '.bar-where .path');
    await writeFile(path.join(folder, 'data/file1.bin'), 'not the right bytes');
    // The repair's download waits until its dialog has been read: the dialog closes when the repair
    // ends.
    await bridge.fake('add_fault', {target: '/storage', kind: 'stall', at: 0, times: 1});
    await bridge.fake('add_fault', {target: '/bundle', kind: 'stall', at: 0, times: 1});
    await page.click('#verify-btn');
    assert.deepEqual(await message(page), {title: 'Verify', text: '0 missing, 1 corrupted — repairing…'});
    await bridge.fake('clear_faults');
    await bridge.fake('release_stalls');
    // The end of the repair is told over whatever is open.
    const repaired = page.locator('[data-modal="message"].open').filter({hasText: 'Repaired Brook'});
    await repaired.waitFor({timeout: 60_000});
    assert.equal(
      (await repaired.locator('.modal-text').textContent())?.trim(),
      'Every missing or damaged file has been downloaded again.',
    );
    await snap(page, 'repair-notice');
    // The verify's "repairing…" closed when the repair ended: nothing stale stays beneath.
    assert.equal(await page.locator('.modal-overlay.open').count(), 1);
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.querySelector('.modal-overlay'));
    await waitText(page, '#detail-primary-btn', '▶ Play', 60_000);
    await page.click('#verify-btn');
    assert.deepEqual(await message(page), {title: 'Verify', text: 'All files OK.'});
  });
});

test('Play and Stop a macOS bundle; uninstall names its folder; Locate adopts a copy with its version', async () => {
  await withLauncher(async (launcher) => {
    const {bridge, dirs} = launcher;
    await bridge.fake('load_demo');
    const page = await signInWithButton(launcher);
    await page.click('#nav-browse');
    await page.click(pill('lantern-road'));
    await waitInstalled(page, 'lantern-road');

    await page.click(pill('lantern-road'));
    await waitText(page, pill('lantern-road'), '■ Stop');
    assert.equal(await text(page, `${card('lantern-road')} .mark-running`), '● Running');
    await page.click(pill('lantern-road'));
    await waitText(page, pill('lantern-road'), '▶ Play', 10_000);

    // Keep a copy of the game's own files, then uninstall through the confirmation.
    await page.click(`${card('lantern-road')} .gc-title`);
    const folder = await text(page, '.bar-where .path');
    const copy = path.join(dirs.home, 'Old Games', 'Lantern Road');
    await mkdir(copy, {recursive: true});
    for (const name of ['LanternRoad.app', 'game'])
      await cp(path.join(folder, name), path.join(copy, name), {recursive: true});
    await page.click('#uninstall-btn');
    await page.waitForSelector('[data-modal="confirm"].open');
    assert.equal(await text(page, '[data-modal="confirm"] .modal-title'), 'Uninstall Lantern Road?');
    assert.equal(
      await text(page, '[data-modal="confirm"] .modal-text'),
      `This permanently deletes the downloaded game files in ${folder}. Files that the game or you made there, such as saves, stay.`,
    );
    await snap(page, 'uninstall-confirm');
    await page.click('[data-modal="confirm"] .modal-confirm');
    await waitText(page, '#detail-primary-btn', '⬇ Install v1.0');
    assert.deepEqual(await installedRecords(launcher), []);

    await bridge.answerDialog(copy);
    await page.click('#locate-btn');
    assert.deepEqual(await message(page), {title: 'Located', text: 'Added 4 files (v1.0). You can play it now.'});
    await closeModals(page);
    await waitText(page, '#detail-primary-btn', '▶ Play');
    const shell = await bridge.shell();
    assert.equal(shell.dialogs.at(-1)?.title, 'Locate existing game folder');
    assert.deepEqual(
      (await installedRecords(launcher)).map((r) => [r.slug, r.installPath, r.version]),
      [['lantern-road', copy, '1.0']],
    );
    await rm(copy, {recursive: true, force: true});
  });
});

test('a failing file whose name holds "cancel" is told as a failure, not taken for a cancel', async () => {
  await withLauncher(async (launcher) => {
    const {bridge} = launcher;
    await bridge.fake(
      'add_game', {slug: 'brook', title: 'Brook', files: [{path: 'gui/cancel_button.png', text: 'x'.repeat(5000)}]}
    );
    // Without the bundle stream the install fetches the file itself, and that is refused.
    await bridge.fake('add_fault', {target: '/bundle', kind: 'status', status: 503});
    await bridge.fake('add_fault', {target: '/storage', kind: 'status', status: 403});
    const page = await signInWithButton(launcher);
    await page.click('#nav-browse');
    await page.click(pill('brook'));

    const modal = '[data-modal="message"].open';
    await page.waitForSelector(`${modal} .failure-details`);
    assert.equal(await text(page, `${modal} .modal-title`), "Couldn't install Brook");
    assert.match(await text(page, `${modal} .failure-details`), /cancel_button\.png/);
    await closeModals(page);
    await waitText(page, pill('brook'), 'Install');
    // Not a paused install either, now or after a restart.
    await page.click('#nav-downloads');
    await page.waitForSelector('.empty-state');
    await launcher.restartLauncher();
    await page.waitForSelector('#sb', {timeout: 30_000});
    await page.click('#nav-downloads');
    await page.waitForSelector('.empty-state');
    assert.equal(await page.isHidden('#nav-badge-downloads'), true);
  });
});

test("Downloads lists a PC install while the Mac catalog is browsed, and the paused one after a restart", async () => {
  await withLauncher(async (launcher) => {
    const {bridge, dirs} = launcher;
    for (const platform of ['mac', 'pc'])
      await bridge.fake('add_game', {slug: 'brook', title: 'Brook', platform, sizes: [2 * MB, 2 * MB], seed: 3});
    await bridge.fake('add_fault', {target: '/storage', kind: 'stall', at: 512 * 1024});
    await bridge.fake('add_fault', {target: '/bundle', kind: 'stall', at: 512 * 1024});
    const page = await signInWithButton(launcher);
    await page.click('#nav-browse');
    await page.click(`${card('brook')} .gc-title`);
    await page.click('.seg[data-platform="pc"]');
    await page.waitForSelector('.seg[data-platform="pc"].active');
    await page.click('#detail-primary-btn');
    await waitText(page, '#detail-primary-btn', 'Installing…');

    // Back on the Mac catalog the PC install still shows, with its platform named, and counts.
    await page.click('.seg[data-platform="mac"]');
    await page.waitForSelector('.seg[data-platform="mac"].active');
    await waitText(page, '#nav-badge-downloads', '1');
    await page.click('#nav-downloads');
    await waitText(page, '.download-row[data-slug="brook"] .row-sub', 'PC build');
    await page.waitForSelector('.download-row [data-act="pause"]');
    await page.click('.download-row [data-act="pause"]');
    await waitText(page, '.download-row .row-state', 'Paused');
    await snap(page, 'downloads-other-platform-paused');

    // After a restart the catalog starts on Mac again: the paused PC install is listed all the same.
    await launcher.restartLauncher();
    await page.waitForSelector('#sb', {timeout: 30_000});
    await waitText(page, '#nav-badge-downloads', '1');
    await page.click('#nav-downloads');
    await waitText(page, '.download-row[data-slug="brook"] .row-sub', 'PC build');
    await waitText(page, '.download-row .row-state', 'Paused');
    await bridge.fake('clear_faults');
    await bridge.fake('release_stalls');
    await page.click('.download-row [data-act="resume"]');
    await page.waitForSelector('.empty-state', {timeout: 60_000});
    assert.deepEqual(
      (await installedRecords(launcher)).map((r) => [r.slug, r.platform, r.installPath]),
      [['brook', 'pc', path.join(dirs.home, 'QuillmossGames', 'brook', 'pc')]],
    );
  });
});

test('uninstalling a located game deletes the files the studio lists and keeps the saves and notes', async () => {
  await withLauncher(async (launcher) => {
    const {bridge, dirs} = launcher;
    const plist = '<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>\n' +
      '<key>CFBundleExecutable</key><string>Willow</string>\n</dict></plist>\n';
    const game = [
      {path: 'Willow.app/Contents/Info.plist', text: plist},
      {path: 'Willow.app/Contents/MacOS/Willow', text: '#!/bin/sh\n'},
      {path: 'game/script.rpy', text: 'label start:'},
    ];
    await bridge.fake('add_game', {slug: 'willow', title: 'Willow', files: game});
    // The member's copy of the game, with a save the game keeps in its own folder and notes.
    const copy = path.join(dirs.home, 'Old Games', 'Willow');
    for (const file of game) {
      await mkdir(path.dirname(path.join(copy, file.path)), {recursive: true});
      await writeFile(path.join(copy, file.path), file.text);
    }
    await mkdir(path.join(copy, 'game', 'saves'), {recursive: true});
    await writeFile(path.join(copy, 'game', 'saves', '1-1.save'), 'progress');
    await writeFile(path.join(copy, 'notes.txt'), 'mine');

    const page = await signInWithButton(launcher);
    await page.click('#nav-browse');
    await page.click(`${card('willow')} .gc-title`);
    await bridge.answerDialog(copy);
    await page.click('#locate-btn');
    assert.equal((await message(page)).title, 'Located');
    await closeModals(page);
    await waitText(page, '#detail-primary-btn', '▶ Play');

    await page.click('#uninstall-btn');
    await page.waitForSelector('[data-modal="confirm"].open');
    await page.click('[data-modal="confirm"] .modal-confirm');
    await waitText(page, '#detail-primary-btn', '⬇ Install v1.0');
    assert.deepEqual(await installedRecords(launcher), []);
    const left = await readdir(copy, {recursive: true, withFileTypes: true});
    assert.deepEqual(
      left.filter((e) => e.isFile()).map((e) => path.relative(copy, path.join(e.parentPath, e.name))).sort(),
      ['game/saves/1-1.save', 'notes.txt'],
    );
    assert.equal(await readFile(path.join(copy, 'game', 'saves', '1-1.save'), 'utf8'), 'progress');
  });
});
