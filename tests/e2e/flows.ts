// Steps several browser flows share.

import {access, mkdir} from 'node:fs/promises';
import path from 'node:path';
import type {Page} from 'playwright-core';
import type {Bridge, Launcher} from './harness';

// Signs the launcher in the way the sign-in screen does, through the real pairing commands, and
// loads the page again so that it boots into the shell.
export async function signIn({page, open}: Launcher): Promise<void> {
  if (page.url() === 'about:blank') await open();
  const paired = await page.evaluate(async () => {
    const core = window.__QMX__;
    const [code] = (await core.invoke('pair_begin')) as [string, string];
    return core.invoke('pair_check', {code});
  });
  if (paired !== true) throw new Error('the fake service did not confirm the pairing');
  await page.reload();
  await page.waitForSelector('#sb');
}

// Signs in as a member does: the sign-in screen's button, then the fake service confirms the
// pairing and the page lands in the shell.
export async function signInWithButton(launcher: Launcher): Promise<Page> {
  const page = await launcher.open();
  await page.click('#pair');
  await page.waitForSelector('#sb', {timeout: 30_000});
  return page;
}

export const card = (slug: string) => `.game-card[data-slug="${slug}"]`;
export const pill = (slug: string) => `${card(slug)} [data-act="pill"]`;

// The text of the first element `selector` finds, trimmed.
export async function text(page: Page, selector: string): Promise<string> {
  return ((await page.textContent(selector)) ?? '').trim();
}

// The texts of every element `selector` finds, with runs of white space as one space.
export async function texts(page: Page, selector: string): Promise<string[]> {
  return page.$$eval(selector, (els) => els.map((e) => (e.textContent ?? '').replace(/\s+/g, ' ').trim()));
}

// Waits until the first element `selector` finds shows `wanted` (the whole text, trimmed), or a
// text the expression matches.
export async function waitText(page: Page, selector: string, wanted: string|RegExp, timeout = 60_000): Promise<void> {
  await page.waitForFunction(
    ([sel, want, isRegex]) => {
      const t = (document.querySelector(sel as string)?.textContent ?? '').trim();
      return isRegex ? new RegExp(want as string).test(t) : t === want;
    },
    [selector, wanted instanceof RegExp ? wanted.source : wanted, wanted instanceof RegExp],
    {timeout},
  );
}

// The message modal's title and text once one is open.
export async function message(page: Page): Promise<{title: string; text: string}> {
  await page.waitForSelector('[data-modal="message"].open .modal-text');
  const [title] = await texts(page, '[data-modal="message"].open .modal-title');
  const [body] = await texts(page, '[data-modal="message"].open .modal-text');
  return {title, text: body};
}

export async function closeModals(page: Page): Promise<void> {
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.querySelector('.modal-overlay'));
}

export interface InstalledRecord {
  slug: string;
  platform: string;
  installPath: string;
  version: string;
}

// The install index as the launcher's own command answers it.
export async function installedRecords(launcher: Launcher): Promise<InstalledRecord[]> {
  return (await launcher.page.evaluate(() => window.__QMX__.invoke('installed_records'))) as InstalledRecord[];
}

export function exists(p: string): Promise<boolean> {
  return access(p).then(
    () => true,
    () => false,
  );
}

// The requests of one endpoint ("/session/poll", "/library", ...) the fake service has seen.
export async function count(bridge: Bridge, endpoint: string): Promise<number> {
  return (await bridge.requests(endpoint)).length;
}

export function storage(page: Page, key: string): Promise<string|null> {
  return page.evaluate((k) => localStorage.getItem(k), key);
}

// A game of the store's platform ("mac" on this build) whose files the fake service generates.
export async function addGame(
  bridge: Bridge,
  slug: string,
  title: string,
  sizes: number[],
  extra: Record<string, unknown> = {},
): Promise<void> {
  await bridge.fake('add_game', {slug, title, sizes, seed: slug.length, ...extra});
}

// Saves a screenshot of the page in build/e2e-screenshots for a person to look at.
export async function snap(page: Page, name: string): Promise<void> {
  const dir = path.join(process.env.QMX_BUILD_DIR!, 'e2e-screenshots');
  await mkdir(dir, {recursive: true});
  // Modals fade in from the next frame on: wait for it and for every animation that ends.
  await page.evaluate(async () => {
    await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
    const ending = document.getAnimations().filter((a) => a.effect?.getComputedTiming().iterations !== Infinity);
    await Promise.all(ending.map((a) => a.finished.catch(() => undefined)));
  });
  await page.screenshot({path: path.join(dir, `browser-${name}.png`)});
}
