// Steps several browser flows share.

import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import type { Page } from 'playwright-core';
import type { Bridge, Launcher } from './harness';

// Signs the launcher in the way the sign-in screen does, through the real pairing commands, and
// loads the page again so that it boots into the shell.
export async function signIn({ page, open }: Launcher): Promise<void> {
  if (page.url() === 'about:blank') await open();
  const paired = await page.evaluate(async () => {
    const core = window.__QMX__;
    const [code] = (await core.invoke('pair_begin')) as [string, string];
    return core.invoke('pair_check', { code });
  });
  if (paired !== true) throw new Error('the fake service did not confirm the pairing');
  await page.reload();
  await page.waitForSelector('#sb');
}

// The requests of one endpoint ("/session/poll", "/library", ...) the fake service has seen.
export async function count(bridge: Bridge, endpoint: string): Promise<number> {
  return (await bridge.requests(endpoint)).length;
}

export function storage(page: Page, key: string): Promise<string | null> {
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
  await bridge.fake('add_game', { slug, title, sizes, seed: slug.length, ...extra });
}

// Saves a screenshot of the page in build/e2e-screenshots for a person to look at.
export async function snap(page: Page, name: string): Promise<void> {
  const dir = path.join(process.env.QMX_BUILD_DIR!, 'e2e-screenshots');
  await mkdir(dir, { recursive: true });
  // Modals fade in from the next frame on: wait for it and for every animation that ends.
  await page.evaluate(async () => {
    await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
    const ending = document.getAnimations().filter((a) => a.effect?.getComputedTiming().iterations !== Infinity);
    await Promise.all(ending.map((a) => a.finished.catch(() => undefined)));
  });
  await page.screenshot({ path: path.join(dir, `browser-${name}.png`) });
}
