// What Home shows, decided from the games (already in catalog order), what the store says about
// each of them and the calendar: the carousel's games, each slide's ribbon, chips and button, and
// the shelves. Nothing here touches the page.

import type {GameStatus} from '../../store/rules';

export interface HomeGame {
  slug: string;
  title: string;
  version: string;
  platform: string;
  requiredTier: number;
  unlocked: boolean;
  updatedAt: string;
  changelog: string;
  releaseDate: number|null;
}

export interface UpcomingEntry {
  gameSlug: string;
  secondsUntil: number;
}

const DAY_MS = 86_400_000;

// The first ten characters of a text when they are a calendar date, else nothing.
function leadingDate(text: string): string|null {
  const day = text.slice(0, 10);
  return /^\d{4}-\d{2}-\d{2}$/.test(day) ? day : null;
}

// The carousel holds the new games (at most five, "fresh"); without any, the games updated on or
// after the day 31 days before now in the UTC calendar (at most five, not fresh).
export function carouselChoice<G extends HomeGame>(
  games: readonly G[],
  isNewGame: (game: G) => boolean,
  nowMs: number,
): {games: G[]; fresh: boolean} {
  const fresh = games.filter(isNewGame).slice(0, 5);
  if (fresh.length > 0) return {games: fresh, fresh: true};
  const since = new Date(nowMs - 31 * DAY_MS).toISOString().slice(0, 10);
  const recent = games.filter((g) => {
    const day = leadingDate(g.updatedAt);
    return day !== null && day >= since;
  });
  return {games: recent.slice(0, 5), fresh: false};
}

// How long ago a game first came out, in the carousel's words; empty without a release time.
export function releaseAge(releaseDate: number|null, nowMs: number): string {
  if (releaseDate === null || releaseDate === undefined) return '';
  const days = Math.floor((nowMs / 1000 - releaseDate) / 86_400);
  if (days <= 0) return 'Today';
  if (days === 1) return 'Yesterday';
  if (days < 14) return `${days} days ago`;
  return `${Math.floor(days / 7)} weeks ago`;
}

export type RibbonTone = 'locked'|'older'|'fresh'|'recent';

export interface SlideGate {
  locked: boolean;
  gatedNewer: boolean;
  latestVersion: string;
  unlockTierLabel: string;  // tierLabel of the gate's unlockTier
}

export function slideRibbon(
  game: HomeGame,
  gate: SlideGate,
  fresh: boolean,
  nowMs: number,
): {tone: RibbonTone; text: string; small: string} {
  if (gate.locked) {
    return {
      tone: 'locked',
      text: `🔒 UNLOCK AT ${gate.unlockTierLabel} TIER`,
      small: `v${gate.latestVersion}`,
    };
  }
  if (gate.gatedNewer) {
    return {
      tone: 'older',
      text: `↓ OLDER BUILD · LATEST v${gate.latestVersion} AT ${gate.unlockTierLabel}`,
      small: `you have v${game.version}`,
    };
  }
  if (fresh) {
    return {
      tone: 'fresh',
      text: '✦ JUST DROPPED',
      small: `v${game.version} · ${releaseAge(game.releaseDate, nowMs)}`,
    };
  }
  return {tone: 'recent', text: 'RECENTLY UPDATED', small: `v${game.version}`};
}

// Up to three change-log lines without their bullet, else one summary chip.
export function slideChips(game: HomeGame, requiredTierLabel: string): string[] {
  const lines = game.changelog.split(/\r?\n/)
                  .map((line) => line.trim().replace(/^[-•*]/, '').trim())
                  .filter((line) => line !== '')
                  .slice(0, 3);
  if (lines.length > 0) return lines;
  return [`v${game.version} · ${game.platform.toUpperCase()} · ${requiredTierLabel} tier`];
}

export type ButtonTone = 'gold'|'stop'|'primary';

export function slideAction(
  status: GameStatus,
  locked: boolean,
  version: string,
  unlockTierLabel: string,
): {label: string; tone: ButtonTone; disabled: boolean} {
  if (locked) return {label: `⬆ Upgrade to ${unlockTierLabel} to unlock`, tone: 'gold', disabled: false};
  switch (status) {
    case 'playing':
      return {label: '■ Stop', tone: 'stop', disabled: false};
    case 'downloading':
      return {label: 'Installing…', tone: 'primary', disabled: true};
    case 'queued':
      return {label: 'Queued', tone: 'primary', disabled: false};
    case 'installed':
    case 'update-available':
      return {label: '▶ Play', tone: 'primary', disabled: false};
    case 'paused':
      return {label: '▶ Resume', tone: 'primary', disabled: false};
    default:
      return {label: `⬇ Install v${version}`, tone: 'primary', disabled: false};
  }
}

// Time until a release, as the "Coming soon" cards and the detail page's upcoming line say it.
export function timeUntilRelease(secondsUntil: number): string {
  if (secondsUntil <= 0) return 'now';
  if (secondsUntil >= 86_400) return `in ${Math.floor(secondsUntil / 86_400)}d`;
  if (secondsUntil >= 3_600) return `in ${Math.floor(secondsUntil / 3_600)}h`;
  return 'soon';
}

// Upcoming calendar entries, soonest first, one per game.
export function comingSoon<E extends UpcomingEntry>(entries: readonly E[]): E[] {
  const upcoming = entries.map((entry, at) => ({entry, at}))
                     .filter(({entry}) => entry.secondsUntil > 0)
                     .sort((a, b) => a.entry.secondsUntil - b.entry.secondsUntil || a.at - b.at)
                     .map(({entry}) => entry);
  const seen = new Set<string>();
  return upcoming.filter((entry) => {
    if (seen.has(entry.gameSlug)) return false;
    seen.add(entry.gameSlug);
    return true;
  });
}

// One game's soonest release still to come, if any: its entry among "Coming soon", so the game
// page names the same release as the home shelf.
export function upcomingFor<E extends UpcomingEntry>(entries: readonly E[], slug: string): E|undefined {
  return comingSoon(entries).find((entry) => entry.gameSlug === slug);
}

export interface ShelfFacts {
  status: GameStatus;
  isNew: boolean;
}

export type ShelfId = 'new'|'updates'|'installed'|'locked'|'available';

export interface Shelf<G> {
  id: ShelfId;
  heading: string;
  games: G[];
  seeAll: string;  // view id
}

// The game shelves in their fixed order ("Coming soon" comes from `comingSoon` and stands between
// "Unlock more" and "Available content"); an empty shelf is left out.
export function gameShelves<G extends HomeGame>(
  games: readonly G[],
  facts: (game: G) => ShelfFacts,
): {before: Shelf<G>[]; after: Shelf<G>[]} {
  const withFacts = games.map((game) => ({game, ...facts(game)}));
  const pick = (keep: (x: (typeof withFacts)[number]) => boolean) => withFacts.filter(keep).map((x) => x.game);
  const lockedByTier = withFacts.map((x, at) => ({...x, at}))
                         .filter((x) => !x.game.unlocked)
                         .sort((a, b) => a.game.requiredTier - b.game.requiredTier || a.at - b.at)
                         .map((x) => x.game);
  const before: Shelf<G>[] = [
    {id: 'new', heading: '✦ New releases', games: pick((x) => x.isNew), seeAll: 'browse'},
    {
      id: 'updates',
      heading: '↑ Updates ready',
      games: pick((x) => x.status === 'update-available' && x.game.unlocked),
      seeAll: 'updates',
    },
    {
      id: 'installed',
      heading: '▶ Installed',
      games: pick((x) => x.status === 'installed' || x.status === 'playing'),
      seeAll: 'browse',
    },
    {id: 'locked', heading: '🔒 Unlock more — higher tiers', games: lockedByTier, seeAll: 'browse'},
  ];
  const after: Shelf<G>[] = [
    {
      id: 'available',
      heading: '✓ Available content',
      games: pick((x) => x.game.unlocked && x.status === 'not-installed' && !x.isNew),
      seeAll: 'browse',
    },
  ];
  const nonEmpty = (shelf: Shelf<G>) => shelf.games.length > 0;
  return {before: before.filter(nonEmpty), after: after.filter(nonEmpty)};
}
