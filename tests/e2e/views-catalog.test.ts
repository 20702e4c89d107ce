// The catalog views, the platform picker, the calendar, Settings and the narrow layout, against
// the real commands and the demo content of the fake studio service.

import assert from 'node:assert/strict';
import {mkdir} from 'node:fs/promises';
import path from 'node:path';
import {test} from 'node:test';
import type {Page} from 'playwright-core';
import {card, closeModals, message, pill, signInWithButton, snap, texts, waitText} from './flows';
import {withLauncher} from './harness';

// The groups of Browse all as [heading, slugs].
async function groups(page: Page): Promise<[string, string[]][]> {
  return page.$$eval(
    '.browse-group',
    (els) => els.map(
      (g): [string, string[]] =>
        [(g.querySelector('.group-title')?.firstChild?.textContent ?? '').trim(),
         Array.from(g.querySelectorAll('.game-card')).map((c) => c.getAttribute('data-slug') ?? ''),
  ]
    ),
  );
}

test('Home, Browse all with its filters, and the calendar show the demo catalog', async () => {
  await withLauncher(async (launcher) => {
    await launcher.bridge.fake('load_demo');
    const page = await signInWithButton(launcher);
    await page.waitForSelector('.carousel .slide.active');
    assert.deepEqual(await texts(page, '.carousel .slide.active .ribbon-text'), ['✦ JUST DROPPED']);
    assert.deepEqual(await texts(page, '.carousel .slide.active .ribbon-small'), ['v1.0 · 2 days ago']);
    assert.deepEqual(
      await texts(page, '.home-shelf .shelf-title'),
      ['✦ New releases 1', '🔒 Unlock more — higher tiers 1', '🗓 Coming soon 2', '✓ Available content 1']
    );

    await page.click('#nav-browse');
    assert.deepEqual(await groups(page), [
      ['✦ New releases', ['lantern-road']],
      ['In Development', ['hollow-crown', 'moonlit-tavern']],
    ]);
    assert.deepEqual(await texts(page, '#filter-tier option'), ['All', 'Free', '$5', '$20']);
    await page.selectOption('#filter-ntr', '3');
    assert.deepEqual(await groups(page), [['In Development', ['hollow-crown']]]);
    await page.selectOption('#filter-ntr', 'none');
    await page.selectOption('#filter-status', 'dev');
    assert.deepEqual(await groups(page), [['✦ New releases', ['lantern-road']]]);
    await page.selectOption('#filter-tier', '5');
    assert.deepEqual(await texts(page, '.browse-empty'), ['No games match these filters.']);
    // Opening the view again starts with every filter at "All".
    await page.click('#nav-home');
    await page.click('#nav-browse');
    assert.deepEqual(
      [
        await page.inputValue('#filter-status'),
        await page.inputValue('#filter-tier'),
        await page.inputValue('#filter-ntr'),
      ],
      ['all', 'all', 'all']
    );

    await page.click('#nav-calendar');
    await page.waitForSelector('.cal-day');
    const rows = await page.$$eval(
      '.cal-row',
      (els) => els.map(
        (r) =>
          [r.querySelector('.cal-title')?.textContent,
           r.querySelector('.time-pill')?.textContent,
           r.querySelector('.time-pill')?.className]
      ),
    );
    assert.deepEqual(rows, [
      ['Lantern Road', 'Released', 'time-pill past'],
      ['Ember Academy', 'in 3d 0h', 'time-pill future'],
      ['Moonlit Tavern', 'in 29d 0h', 'time-pill future'],
    ]);
    assert.deepEqual((await texts(page, '.cal-day-title')).slice(1), ['Sun, Dec 20', 'Fri, Jan 15']);
    assert.deepEqual(await texts(page, '.forecast'), ['subject to change']);

    // A Refresh the service refuses says so, and the view stays as it was.
    await launcher.bridge.fake('add_fault', {target: '/me', kind: 'status', status: 503, times: 1});
    await page.click('#refresh-btn');
    const failed = await message(page);
    assert.equal(failed.title, 'Refresh failed');
    assert.match(failed.text, /503/);
    await closeModals(page);
    await page.waitForSelector('.cal-row');
    assert.equal(await page.locator('.cal-row').count(), 3);
  });
});

test('the platform picker: a PC install offers Reveal, and its "Version" choice survives a restart', async () => {
  await withLauncher(async (launcher) => {
    const {bridge} = launcher;
    await bridge.fake('load_demo');
    const page = await signInWithButton(launcher);
    await page.click('#nav-browse');
    await page.click(`${card('moonlit-tavern')} .gc-title`);
    assert.deepEqual(await texts(page, '.segmented .seg'), ['PC', 'Mac', 'Android']);
    assert.equal(await page.isDisabled('.seg[data-platform="android"]'), true);
    await page.click('.seg[data-platform="pc"]');
    await page.waitForSelector('.seg[data-platform="pc"].active');
    assert.deepEqual(await texts(page, '#detail-title, .detail-title'), ['Moonlit Tavern']);

    // Ember Academy exists on PC only; installed there it is revealed, not started.
    await page.click('#detail-back');
    await page.click('#nav-browse');
    await page.click(pill('ember-academy'));
    // The install is for another platform than this device's, so its card reveals it too.
    await waitText(page, pill('ember-academy'), '📂 Reveal', 60_000);
    await page.click(`${card('ember-academy')} .gc-title`);
    await waitText(page, '#detail-primary-btn', '📂 Reveal in folder');
    const folder = (await texts(page, '.bar-where .path'))[0];
    await page.click('#detail-primary-btn');
    for (let i = 0; i < 50 && !(await bridge.shell()).revealed.includes(folder); i++) await page.waitForTimeout(100);
    assert.deepEqual((await bridge.shell()).revealed, [folder]);

    await page.waitForSelector('#arch-select');
    assert.deepEqual(await texts(page, '#arch-select option'), ['64-bit', '32-bit']);
    await page.selectOption('#arch-select', 'EmberAcademy-32.exe');
    await page.waitForFunction(async () => {
      const records = (await window.__QMX__.invoke('installed_records')) as Array<{slug: string; launchExe?: string}>;
      return records.some((r) => r.slug === 'ember-academy' && r.launchExe === 'EmberAcademy-32.exe');
    });

    await launcher.restartLauncher();
    await page.waitForSelector('#sb', {timeout: 30_000});
    await page.click('#nav-browse');
    await page.click(`${card('moonlit-tavern')} .gc-title`);
    await page.click('.seg[data-platform="pc"]');
    await page.waitForSelector('.seg[data-platform="pc"].active');
    await page.click('#detail-back');
    await page.click('#nav-browse');
    await page.click(`${card('ember-academy')} .gc-title`);
    await page.waitForSelector('#arch-select');
    assert.equal(await page.inputValue('#arch-select'), 'EmberAcademy-32.exe');
  });
});

test('Settings: install folder kept, scan counts its folder, auto-update off, Check now, Clear cache, About, Log out', async () => {
  await withLauncher(async (launcher) => {
    const {bridge, dirs} = launcher;
    await bridge.fake('add_game', {slug: 'brook', title: 'Brook', sizes: [200_000, 1000], seed: 3});
    const page = await signInWithButton(launcher);
    await page.click('#nav-settings');
    await waitText(page, '#app-version', 'v0.8.8');

    const chosen = path.join(dirs.home, 'My Games');
    await mkdir(chosen, {recursive: true});
    await bridge.answerDialog(`  ${chosen}  `);
    await page.click('#change-dir-btn');
    await waitText(page, '#install-dir', chosen);

    // An install goes below the chosen folder; a scan of another folder finds none of it.
    await page.click('#nav-browse');
    await page.click(pill('brook'));
    await waitText(page, pill('brook'), '▶ Play', 60_000);
    await page.click('#nav-settings');
    const elsewhere = path.join(dirs.home, 'Elsewhere');
    await mkdir(elsewhere, {recursive: true});
    await bridge.answerDialog(elsewhere);
    await page.click('#scan-btn');
    assert.deepEqual(await message(page), {title: 'Scan complete', text: 'Found 0 installed games.'});
    await closeModals(page);
    await bridge.answerDialog(chosen);
    await page.click('#scan-btn');
    assert.deepEqual(await message(page), {title: 'Scan complete', text: 'Found 1 installed game.'});
    await closeModals(page);

    await page.click('#check-update-btn');
    assert.deepEqual(await message(page), {title: 'Up to date', text: "You're running the latest launcher version."});
    await closeModals(page);
    // A check that could not be made says so, with the native text.
    await bridge.fake('add_fault', {target: '/launcher/latest', kind: 'status', status: 503, times: 1});
    await page.click('#check-update-btn');
    const failed = await message(page);
    assert.equal(failed.title, 'Update check failed');
    assert.match(failed.text, /^HTTP status server error \(503 Service Unavailable\) for url \(https:\/\/.*\/launcher\/latest\)$/);
    await snap(page, 'update-check-failed');
    await closeModals(page);

    await page.evaluate(() => {
      localStorage.setItem('qmx_installed_slugs', '["brook"]');
      localStorage.setItem('qmx_filter_status', 'dev');
    });
    await page.click('#clear-cache-btn');
    await page.click('[data-modal="confirm"] .modal-confirm');
    assert.deepEqual(await message(page), {title: 'Cache cleared', text: 'Launcher-tracked state has been reset.'});
    await closeModals(page);
    const kept = await page.evaluate(() => ({
                                       slugs: localStorage.getItem('qmx_installed_slugs'),
                                       filter: localStorage.getItem('qmx_filter_status'),
                                       dir: localStorage.getItem('qmx_install_dir'),
                                     }));
    assert.deepEqual(kept, {slugs: null, filter: null, dir: chosen});

    // Automatic checks off: a restart asks the service nothing about launcher updates.
    await page.uncheck('#autoupdate-toggle');
    await bridge.fake('clear_requests');
    await launcher.restartLauncher();
    await page.waitForSelector('#sb', {timeout: 30_000});
    await page.click('#nav-settings');
    await waitText(page, '#install-dir', chosen);
    assert.equal(await page.isChecked('#autoupdate-toggle'), false);
    assert.deepEqual(await bridge.requests('/launcher/latest'), []);

    await page.click('#settings-logout-btn');
    await page.waitForSelector('#pair', {timeout: 30_000});
  });
});

test('the narrow layout applies at 720 px and not at 721 px', async () => {
  await withLauncher(
    async (launcher) => {
      await launcher.bridge.fake('load_demo');
      const page = await signInWithButton(launcher);
      await page.waitForSelector('.carousel');
      const layout = () =>
        page.evaluate(() => ({
                        topbar: getComputedStyle(document.getElementById('mtb')!).display !== 'none',
                        brand: getComputedStyle(document.querySelector('.brand')!).display !== 'none',
                        carousel: Math.round(document.querySelector<HTMLElement>('.carousel')!.getBoundingClientRect().height),
                      }));
      assert.deepEqual(await layout(), {topbar: true, brand: false, carousel: 220});
      await page.setViewportSize({width: 721, height: 900});
      assert.deepEqual(await layout(), {topbar: false, brand: true, carousel: 340});
    },
    {viewport: {width: 720, height: 900}},
  );
});
