// Browse all: the filter options, the filtering and the grouping of the result. The games come
// in catalog order and every result keeps it.

export interface BrowseGame {
  requiredTier: number;
  completed: boolean;
  isNtr: boolean;
  ntrLevel: number;
}

export type StatusFilter = 'all'|'dev'|'done';
export type NtrFilter = 'all'|'none'|'1'|'2'|'3';

export interface BrowseFilters {
  status: StatusFilter;
  tier: string;  // "all" or a tier number written as text
  ntr: NtrFilter;
}

export const allFilters = (): BrowseFilters => ({status: 'all', tier: 'all', ntr: 'all'});

// One option per distinct required tier, ascending.
export function tierOptions(games: readonly BrowseGame[]): number[] {
  return [...new Set(games.map((g) => g.requiredTier))].sort((a, b) => a - b);
}

function hasNtr(game: BrowseGame): boolean {
  return game.isNtr && game.ntrLevel > 0;
}

export function filterGames<G extends BrowseGame>(games: readonly G[], filters: BrowseFilters): G[] {
  return games.filter((g) => {
    if (filters.status === 'dev' && g.completed) return false;
    if (filters.status === 'done' && !g.completed) return false;
    if (filters.tier !== 'all' && String(g.requiredTier) !== filters.tier) return false;
    if (filters.ntr === 'none') return !g.isNtr || g.ntrLevel === 0;
    if (filters.ntr !== 'all') return g.isNtr && String(g.ntrLevel) === filters.ntr;
    return true;
  });
}

export interface BrowseGroup<G> {
  heading: string|null;  // null: one plain grid without a heading
  games: G[];
}

// The groups of a filtered list; no group at all when nothing matched.
export function browseGroups<G extends BrowseGame>(
  games: readonly G[],
  status: StatusFilter,
  isNewGame: (game: G) => boolean,
): BrowseGroup<G>[] {
  if (games.length === 0) return [];
  const fresh = games.filter(isNewGame);
  const rest = games.filter((g) => !isNewGame(g));
  let groups: BrowseGroup<G>[];
  if (status === 'all') {
    groups = [
      {heading: '✦ New releases', games: fresh},
      {heading: 'In Development', games: rest.filter((g) => hasNtr(g) && !g.completed)},
      {heading: 'Completed', games: rest.filter((g) => hasNtr(g) && g.completed)},
      {heading: 'Non-NTR', games: rest.filter((g) => !hasNtr(g))},
    ];
  } else if (fresh.length > 0) {
    groups = [
      {heading: '✦ New releases', games: fresh},
      {heading: 'Everything else', games: rest},
    ];
  } else {
    groups = [{heading: null, games: [...games]}];
  }
  return groups.filter((g) => g.games.length > 0);
}
