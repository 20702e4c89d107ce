// Which games the Library, Updates and Downloads views list, in which order, and the counts and
// texts they print.

import type {GameStatus} from '../../store/rules';

interface Slugged {
  slug: string;
}

// The games that have an install record for the platform being browsed, in catalog order; a
// record whose version the probe did not find counts too.
export function libraryGames<G extends Slugged>(games: readonly G[], installed: (slug: string) => boolean): G[] {
  return games.filter((g) => installed(g.slug));
}

export function librarySubline(count: number): string {
  return `Games installed on this device${count > 0 ? ` · ${count}` : ''}.`;
}

// The store's updatable slugs that are among the current games, in the store's (the service's)
// order.
export function updatesList<G extends Slugged>(updatable: readonly string[], games: readonly G[]): G[] {
  const bySlug = new Map(games.map((g) => [g.slug, g]));
  return updatable.flatMap((slug) => {
    const game = bySlug.get(slug);
    return game ? [game] : [];
  });
}

export function versionArrow(installed: string|undefined, version: string): string {
  return `v${installed ? installed : '?'} → v${version}`;
}

// The Downloads rows: the store's active installs of every platform whose game its platform's
// catalog holds, downloading first, then queued, then the rest, each part in the store's order.
export function downloadsList<A, G>(
  active: readonly A[],
  gameOf: (item: A) => G | undefined,
  status: (item: A) => GameStatus,
): Array<{item: A; game: G}> {
  const rank = (s: GameStatus) => (s === 'downloading' ? 0 : s === 'queued' ? 1 : 2);
  return active
    .flatMap((item, at) => {
      const game = gameOf(item);
      return game === undefined ? [] : [{item, game, at, rank: rank(status(item))}];
    })
    .sort((a, b) => a.rank - b.rank || a.at - b.at)
    .map(({item, game}) => ({item, game}));
}

// The line that names the platform of a Downloads row whose install is not of the platform
// being browsed ("PC build"); empty for the current platform's.
export function rowPlatform(platform: string, current: string, name: (platform: string) => string): string {
  return platform === current ? '' : `${name(platform)} build`;
}

function trimSeparators(path: string): string {
  let p = path;
  while (p.length > 1 && (p.endsWith('/') || p.endsWith('\\'))) p = p.slice(0, -1);
  return p;
}

// How many install records lie in the scanned folder or below it.
export function recordsUnder(records: readonly{installPath: string}[], root: string): number {
  const base = trimSeparators(root);
  return records
    .filter(({installPath}) => {
      const path = trimSeparators(installPath);
      if (path === base) return true;
      const prefix = base.endsWith('/') || base.endsWith('\\') ? base : `${base}/`;
      return path.startsWith(prefix) || path.startsWith(`${base}\\`);
    })
    .length;
}

export function scanMessage(count: number): string {
  return `Found ${count} installed game${count === 1 ? '' : 's'}.`;
}
