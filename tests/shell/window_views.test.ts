// Every view of the real launcher window against the demo service, driven through WebKit's
// WebDriver: signed in through the pairing screen, a game installed from the carousel, then each
// view opened from the sidebar, checked for the elements it must show (titles, cards with their
// marks, buttons) and photographed into BUILD/window-views/, one picture per view.

import assert from 'node:assert/strict';
import {mkdir, rm} from 'node:fs/promises';
import path from 'node:path';
import {test} from 'node:test';
import {until} from '../e2e/harness';
import {type Session, startWindowWorld} from '../e2e/window';

// What the page shows of one element: its text (as written, before the style's capitals), and whether it is painted (laid out with a size,
// not hidden, not transparent).
type Seen = {
  text: string; shown: boolean;
};

// Every element a selector finds, as Seen; `inside` (when given) marks as not shown any element
// that lies outside its nearest ancestor matching that selector, as a card's marks must not.
const seeScript = `
const [selector, inside] = arguments;
const painted = (el) => {
  const r = el.getBoundingClientRect();
  if (r.width <= 0 || r.height <= 0) return false;
  for (let e = el; e; e = e.parentElement) {
    const style = getComputedStyle(e);
    if (style.display === 'none' || style.visibility === 'hidden' || Number(style.opacity) === 0) return false;
  }
  if (!inside) return true;
  const box = el.parentElement && el.parentElement.closest(inside);
  if (!box) return false;
  const b = box.getBoundingClientRect();
  return r.left >= b.left - 1 && r.right <= b.right + 1 && r.top >= b.top - 1 && r.bottom <= b.bottom + 1;
};
return Array.from(document.querySelectorAll(selector)).map((el) => ({
  text: (el.textContent || '').replace(/\\s+/g, ' ').trim(),
  shown: painted(el),
}));`;

function see(window: Session, selector: string, inside?: string): Promise<Seen[]> {
  return window.script<Seen[]>(seeScript, selector, inside ?? null);
}

// The texts of the painted elements a selector finds.
async function shownTexts(window: Session, selector: string, inside?: string): Promise<string[]> {
  return (await see(window, selector, inside)).filter((s) => s.shown).map((s) => s.text);
}

// Waits until the painted elements of the selector have exactly these texts; fails with what the
// page showed instead.
async function expectTexts(window: Session, selector: string, want: string[], inside?: string): Promise<void> {
  let got: string[] = [];
  try {
    await until(`${selector} to show ${JSON.stringify(want)}`, async () => {
      got = await shownTexts(window, selector, inside);
      return JSON.stringify(got) === JSON.stringify(want) ? true : undefined;
    }, 60_000);
  } catch {
    assert.deepEqual(got, want, `${selector} shows other elements`);
  }
}

// Waits until at least one painted element of the selector has a text that contains `want`.
async function expectShown(window: Session, selector: string, want = '', inside?: string): Promise<void> {
  let got: string[] = [];
  try {
    await until(`${selector} showing "${want}"`, async () => {
      got = await shownTexts(window, selector, inside);
      return got.some((t) => t.includes(want)) ? true : undefined;
    }, 60_000);
  } catch {
    assert.fail(`no painted ${selector} showing "${want}"; painted: ${JSON.stringify(got)}`);
  }
}

// Waits for the view's entry animations (and any other that ends) to be over, so that its picture
// shows it settled; endless ones (spinners) are left running.
async function settled(window: Session): Promise<void> {
  await until('the animations to end', async () => {
    const running = await window.script<number>(
      `return document.getAnimations().filter((a) => a.playState === 'running' &&
         a.effect && a.effect.getComputedTiming().iterations !== Infinity).length;`,
    );
    return running === 0 ? true : undefined;
  });
}

// The sidebar every view keeps: its items, the account, and the item of the view marked active.
async function expectSidebar(window: Session, active: string): Promise<void> {
  await expectTexts(
    window,
    '#sb .nav-item .nav-label',
    ['Home', 'Library', 'Browse all', 'Calendar', 'Updates', 'Downloads', 'Settings'],
  );
  await expectTexts(window, '#sb .acct-name', ['Rowan Ashdown']);
  await expectTexts(window, '#sb #logout-btn', ['Log out']);
  await expectTexts(window, '#sb .nav-item.active .nav-label', active ? [active] : []);
}

// A card of a game grid with its title, version and action pill, and the marks it must carry.
async function expectCard(window: Session, slug: string, title: string, marks: string[]): Promise<void> {
  const card = `.game-card[data-slug="${slug}"]`;
  await expectTexts(window, `${card} .gc-title`, [title], card);
  await expectShown(window, `${card} .gc-ver`, 'v', card);
  await expectShown(window, `${card} [data-act="pill"]`, '', card);
  for (const mark of marks) await expectShown(window, `${card} ${mark}`, '', card);
}

test('every view of the window shows its elements, photographed into window-views/', async () => {
  const out = path.join(process.env.QMX_BUILD_DIR!, 'window-views');
  await rm(out, {recursive: true, force: true});
  await mkdir(out, {recursive: true});
  const world = await startWindowWorld(1);
  try {
    const window = await world.openWindow();
    const shot = async (name: string) => {
      await settled(window);
      await window.screenshot(path.join(out, `${name}.png`));
    };
    // Opens a view with a click on its sidebar item.
    const open = async (view: string, label: string) => {
      await window.click(`#nav-${view}`);
      await expectSidebar(window, label);
    };

    // Sign-in: the pairing button, then the service confirms and the shell comes.
    await window.waitFor('#pair', 60_000);
    await expectShown(window, '.signin-title');
    await window.click('#pair');
    await window.waitFor('#sb', 60_000);

    // Home: the new game's slide and the shelves, each with its cards and their marks.
    const slide = '.carousel .slide.active';
    await expectTexts(window, `${slide} .slide-title`, ['Lantern Road']);
    await expectTexts(window, `${slide} .ribbon-text`, ['✦ JUST DROPPED']);
    await expectShown(window, `${slide} [data-act="slide-main"]`, 'Install');
    await expectTexts(
      window,
      '.home-shelf .shelf-title',
      ['✦ New releases 1', '🔒 Unlock more — higher tiers 1', '🗓 Coming soon 2', '✓ Available content 1'],
    );
    await expectCard(window, 'lantern-road', 'Lantern Road', ['.mark-new']);
    await expectCard(window, 'hollow-crown', 'Hollow Crown', ['.gc-veil', '.gc-unlock-tier']);
    await expectShown(window, '.soon-card .gc-title', 'Ember Academy');
    await expectShown(window, '.soon-card .mark-soon');
    await expectSidebar(window, 'Home');
    await shot('home');

    // Install the new game from the carousel's button; its slide then offers "Play".
    await window.click(`${slide} [data-act="slide-main"]`);
    await expectShown(window, `${slide} [data-act="slide-main"]`, 'Play');

    await open('library', 'Library');
    await expectTexts(window, '.view-library .view-title', ['Library']);
    await expectCard(window, 'lantern-road', 'Lantern Road', []);
    await expectTexts(window, '.game-card[data-slug="lantern-road"] [data-act="pill"]', ['▶ Play']);
    await shot('library');

    await open('browse', 'Browse all');
    await expectTexts(window, '.view-browse .view-title', ['Browse all']);
    for (const filter of ['#filter-status', '#filter-tier', '#filter-ntr']) await expectShown(window, filter);
    await expectCard(window, 'lantern-road', 'Lantern Road', ['.mark-new']);
    await expectCard(window, 'hollow-crown', 'Hollow Crown', ['.mark-dev', '.gc-veil', '.gc-unlock-tier']);
    await expectCard(window, 'moonlit-tavern', 'Moonlit Tavern', ['.mark-dev']);
    await shot('browse');

    await open('calendar', 'Calendar');
    await expectTexts(window, '.view-calendar .view-title', ['Calendar']);
    await expectTexts(window, '.cal-row .cal-title', ['Lantern Road', 'Ember Academy', 'Moonlit Tavern']);
    await expectTexts(window, '.cal-row .time-pill', ['Released', 'in 3d 0h', 'in 29d 0h']);
    await expectShown(window, '.cal-row .cal-price');
    await expectTexts(window, '.forecast', ['subject to change']);
    await shot('calendar');

    await open('updates', 'Updates');
    await expectTexts(window, '.view-updates .view-title', ['Updates']);
    await expectTexts(window, '.view-updates .empty-title', ["Everything's up to date"]);
    await shot('updates');

    await open('downloads', 'Downloads');
    await expectTexts(window, '.view-downloads .view-title', ['Downloads']);
    await expectTexts(window, '.view-downloads .empty-title', ['No active downloads']);
    await shot('downloads');

    await open('settings', 'Settings');
    await expectTexts(window, '.view-settings .view-title', ['Settings']);
    await expectShown(window, '#install-dir', world.root);
    for (const button of ['#change-dir-btn', '#scan-btn', '#check-update-btn', '#clear-cache-btn', '#autoupdate-toggle']) {
      await expectShown(window, button);
    }
    await expectTexts(window, '#settings-logout-btn', ['Log out']);
    await expectShown(window, '#app-version');
    await shot('settings');

    await open('home', 'Home');
    await expectShown(window, `${slide} [data-act="slide-main"]`, 'Play');
    await shot('home-installed');

    // The game page, opened from the carousel's picture (clicked in the page: the slide's text
    // covers the picture's middle, where WebDriver clicks); it marks no sidebar item.
    await window.script('document.querySelector(arguments[0]).click();', `${slide} .slide-pic`);
    await expectTexts(window, '.view-detail .detail-title', ['Lantern Road']);
    await expectShown(window, '#detail-back', 'Back');
    await expectShown(window, '.view-detail .badges .badge');
    await expectShown(window, '.view-detail .hero-actions button', 'Play');
    await expectShown(window, '.view-detail .bar-where', `Install path${world.root}`);
    await expectShown(window, '.view-detail #verify-btn', 'Verify files');
    await expectShown(window, '.view-detail #uninstall-btn', 'Uninstall');
    await expectShown(window, '.view-detail .whats-new .col-title', "What's new");
    await expectSidebar(window, '');
    await shot('detail');
    await window.close();
  } finally {
    await world.close();
  }
});
