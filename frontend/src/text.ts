// The text rules every view shares: escaping, tier labels, sizes, progress, dates, the NTR meter,
// placeholder art, the catalog order and which picture addresses may be used. Pure functions, so
// they run in node's test runner as they run in the page.

import {membershipPages} from './config';
import type {Game, PendingVersion} from './types';

const htmlEscapes: Record<string, string> = {
  '&': '&amp;',
  '<': '&lt;',
  '>': '&gt;',
  '"': '&quot;',
  "'": '&#39;',
};

// Every text from a record or a failure passes through here before it is placed into markup.
export function escapeHtml(value: unknown): string {
  return String(value ?? '').replace(/[&<>"']/g, (c) => htmlEscapes[c]);
}

// "Free" for tier 0 or less; otherwise "$" and the tier, with the four price points that are one
// below a round number shown rounded up.
export function tierLabel(tier: number): string {
  if (!(tier > 0)) return 'Free';
  const shown: Record<number, number> = {4: 5, 9: 10, 14: 15, 24: 25};
  return `$${shown[tier] ?? tier}`;
}

const KB = 1024;
const MB = 1024 * 1024;
const GB = 1024 * 1024 * 1024;

export function sizeText(bytes: number): string {
  if (bytes >= GB) return `${(bytes / GB).toFixed(1)} GB`;
  if (bytes >= MB) return `${Math.round(bytes / MB)} MB`;
  if (bytes >= KB) return `${Math.round(bytes / KB)} KB`;
  return `${bytes} B`;
}

export interface Progress {
  done: number;
  total: number;
}

export function progressPercent(progress: Progress|undefined): number {
  if (!progress || !(progress.total > 0)) return 0;
  return Math.min(100, Math.max(0, Math.round((progress.done / progress.total) * 100)));
}

// The progress line of a download ("42% · 12 MB / 30 MB"); while a folder is being located the
// counts are files, not bytes ("Hashing 3 / 10 files").
export function progressLine(progress: Progress|undefined, locating = false): string {
  const done = progress?.done ?? 0;
  const total = progress?.total ?? 0;
  if (locating) return `Hashing ${done} / ${total} files`;
  return `${progressPercent(progress)}% · ${sizeText(done)} / ${sizeText(total)}`;
}

export const NEW_FOR_SECONDS = 14 * 24 * 60 * 60;

// Released within the last two weeks (`releaseDate` and `nowSeconds` in Unix seconds).
export function isNew(releaseDate: number|null|undefined, nowSeconds: number): boolean {
  if (releaseDate === null || releaseDate === undefined) return false;
  const age = nowSeconds - releaseDate;
  return age >= 0 && age <= NEW_FOR_SECONDS;
}

// When a pending version unlocks: "soon", "in 2d 5h", "in 7h" or "in 12m".
export function unlockTime(unlocksAt: number|null|undefined, nowSeconds: number): string {
  if (unlocksAt === null || unlocksAt === undefined || unlocksAt <= nowSeconds) return 'soon';
  const seconds = unlocksAt - nowSeconds;
  const hours = Math.floor(seconds / 3600);
  const days = Math.floor(hours / 24);
  if (days >= 1) return `in ${days}d ${hours % 24}h`;
  if (hours >= 1) return `in ${hours}h`;
  return `in ${Math.max(1, Math.floor(seconds / 60))}m`;
}

// The line that tells when or at which tier a newer build opens (plain text, not escaped).
export function pendingNotice(pending: PendingVersion, nowSeconds: number): string {
  if (pending.unlocksAt !== null && pending.unlocksAt !== undefined && pending.unlocksAt > nowSeconds)
    return `Latest v${pending.version} unlocks ${unlockTime(pending.unlocksAt, nowSeconds)}`;
  return `Latest v${pending.version} · ${tierLabel(pending.unlockTier)} tier`;
}

// The NTR meter as markup: three flames, the first `ntrLevel` of them lit; nothing without NTR.
export function ntrMeter(isNtr: boolean, level: number, withLabel = false): string {
  if (!isNtr || !(level > 0)) return '';
  const lit = Math.min(3, Math.floor(level));
  let flames = '';
  for (let i = 1; i <= 3; i++) flames += `<span class="ntr-flame${i <= lit ? ' on' : ''}">🔥</span>`;
  const label = withLabel ? '<span class="ntr-label">NTR</span>' : '';
  return `<span class="ntr-meter" title="NTR level ${lit} of 3">${label}${flames}</span>`;
}

// A hue for a game without a picture, stable per slug.
export function placeholderHue(slug: string): number {
  let sum = 0;
  for (let i = 0; i < slug.length; i++) sum += slug.charCodeAt(i);
  return Math.abs(sum) % 360;
}

// Placeholder art: a two-stop gradient of the slug's hue. Defaults are the card's.
export function placeholderArt(
  slug: string,
  angle = 160,
  from: [number, number] = [40, 20],
  to: [number, number] = [55, 9],
): string {
  const h = placeholderHue(slug);
  return `linear-gradient(${angle}deg, hsl(${h}, ${from[0]}%, ${from[1]}%), hsl(${h}, ${to[0]}%, ${to[1]}%))`;
}

// Catalog order: most recently updated first (compared as text), then `displayOrder` ascending.
export function catalogOrder(games: readonly Game[]): Game[] {
  return [...games].sort((a, b) => {
    const ua = a.updatedAt ?? '';
    const ub = b.updatedAt ?? '';
    if (ua !== ub) return ua < ub ? 1 : -1;
    return (a.displayOrder ?? 0) - (b.displayOrder ?? 0);
  });
}

// A picture address from a record is used only when it is an absolute http(s) address without
// white space or control characters; anything else (javascript:, data:, file:, relative paths)
// gives null and the placeholder is shown.
export function safeImageUrl(url: string|null|undefined): string|null {
  if (typeof url !== 'string' || url === '') return null;
  // eslint-disable-next-line no-control-regex
  if (/[\s\u0000-\u001f\u007f]/.test(url)) return null;
  if (!/^https?:\/\/[^/?#]/i.test(url)) return null;
  return url;
}

// The display name of a platform id.
export function platformName(platform: string): string {
  switch (platform) {
    case 'pc':
      return 'PC';
    case 'mac':
      return 'Mac';
    case 'android':
      return 'Android';
    default:
      return platform.toUpperCase();
  }
}

// The membership page for the member's source: Patreon, SubscribeStar, else the studio's own site.
export function membershipLink(source: string|undefined): string {
  if (source === 'patreon') return membershipPages.patreon;
  if (source === 'subscribestar') return membershipPages.subscribestar;
  return membershipPages.site;
}

// "1 game" / "2 games".
export function plural(count: number, one: string, many: string): string {
  return `${count} ${count === 1 ? one : many}`;
}
