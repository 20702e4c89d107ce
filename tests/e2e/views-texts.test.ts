// What a member reads: a failed install in words with the file it concerned and the technical text
// beside it, never a signed download address; and install paths that are cut to their box but
// whole on hover and copied by a button.

import assert from 'node:assert/strict';
import {mkdir} from 'node:fs/promises';
import path from 'node:path';
import {test} from 'node:test';
import type {Page} from 'playwright-core';
import {card, closeModals, signInWithButton, snap, text, waitText} from './flows';
import {until, withLauncher, type Launcher} from './harness';

// Every text on the page a member can read or hover.
function shownTexts(page: Page): Promise<string> {
  return page.evaluate(() => {
    const titles = [...document.querySelectorAll('[title]')].map((e) => e.getAttribute('title') ?? '');
    return [document.body.innerText, ...titles].join('\n');
  });
}

test('a refused download reads as a sentence naming its file, with the details but no signed address', async () => {
  await withLauncher(async (launcher) => {
    const {bridge, page} = launcher;
    await bridge.fake('add_game', {slug: 'ember', title: 'Ember', sizes: [10_000], seed: 6});
    // Without the bundle stream the install fetches its file from a signed address, which is refused.
    await bridge.fake('add_fault', {target: '/bundle', kind: 'status', status: 503});
    await bridge.fake('add_fault', {target: '/storage', kind: 'status', status: 403});
    await signInWithButton(launcher);
    await page.click('#nav-browse');
    await page.click(`${card('ember')} .gc-title`);
    await page.click('#detail-primary-btn');

    const modal = '[data-modal="message"].open';
    await page.waitForSelector(`${modal} .failure-details`);
    assert.equal(await text(page, `${modal} .modal-title`), "Couldn't install Ember");
    assert.equal(
      await text(page, `${modal} .failure-summary`),
      "The studio's service refused the download. Try again; if it keeps failing, check your membership.",
    );
    const signed = (await bridge.requests('/storage')).at(-1);
    assert.ok(signed && signed.query.includes('sig='), 'the download went to a signed address');
    const file = decodeURIComponent(signed.path).split('/').at(-1)!;
    assert.equal(await text(page, `${modal} .failure-file code`), file);
    const details = await text(page, `${modal} .failure-details`);
    assert.match(details, /^Details: HTTP status client error \(403 Forbidden\) for url \(https:\/\/[^?]*\/storage\/[^?]*\)$/);
    await snap(page, 'install-failed-words');

    // The game page keeps the failure in its install bar, said the same way.
    await closeModals(page);
    await waitText(page, '#detail-primary-btn', '⬇ Install v1.0');
    assert.equal(await text(page, '.bar-error .failure-file code'), file);
    assert.equal(await text(page, '.bar-error .failure-details'), details);
    await snap(page, 'install-failed-bar');
    const shown = await shownTexts(page);
    assert.doesNotMatch(shown, /sig=|expires=/);
  });
});

// Reads the clipboard as the page sees it.
function clipboard(page: Page): Promise<string> {
  return page.evaluate(() => navigator.clipboard.readText());
}

async function expectWholeAndCopied(launcher: Launcher, pathEl: string, want: string): Promise<void> {
  const {page} = launcher;
  assert.equal(await text(page, pathEl), want);
  assert.equal(await page.getAttribute(pathEl, 'title'), want);
  // The box cuts the text, which is why the title and the button matter.
  assert.ok(await page.$eval(pathEl, (e) => e.scrollWidth > e.clientWidth), `${pathEl} is not cut`);
  await page.evaluate(() => navigator.clipboard.writeText('something else'));
  await page.click(`${pathEl} + .copy-path`);
  await until('the path on the clipboard', async () => ((await clipboard(page)) === want ? true : undefined), 10_000);
}

test('a long install path shows whole on hover and its button copies it, on the game page and in Settings', async () => {
  await withLauncher(async (launcher) => {
    const {bridge, dirs, page, context} = launcher;
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], {origin: new URL(bridge.url).origin});
    await bridge.fake('add_game', {slug: 'brook', title: 'Brook', sizes: [20_000], seed: 3});
    await signInWithButton(launcher);

    const deep = path.join(dirs.home, 'Games on the second disk', 'Visual novels and other stories', 'Quillmoss');
    await mkdir(deep, {recursive: true});
    await page.click('#nav-settings');
    await bridge.answerDialog(deep);
    await page.click('#change-dir-btn');
    await waitText(page, '#install-dir', deep);
    await expectWholeAndCopied(launcher, '#install-dir', deep);
    await snap(page, 'settings-path');

    await page.click('#nav-browse');
    await page.click(`${card('brook')} .gc-title`);
    await page.waitForSelector('.bar-where .path');
    // Before the install the page shows where it will go, after it the game's own folder.
    await expectWholeAndCopied(launcher, '.bar-where .path', deep);
    await page.click('#detail-primary-btn');
    await waitText(page, '#detail-primary-btn', '▶ Play', 60_000);
    await expectWholeAndCopied(launcher, '.bar-where .path', path.join(deep, 'brook', 'mac'));
    await page.hover('.bar-where .path');
    await snap(page, 'detail-path');
  });
});
