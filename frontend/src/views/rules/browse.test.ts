import {test} from 'node:test';
import assert from 'node:assert/strict';
import {allFilters, browseGroups, filterGames, tierOptions, type BrowseFilters, type BrowseGame} from './browse';

interface G extends BrowseGame {
  slug: string;
  fresh: boolean;
}

const g = (slug: string, requiredTier: number, completed: boolean, isNtr: boolean, ntrLevel: number, fresh = false): G => ({
  slug,
  requiredTier,
  completed,
  isNtr,
  ntrLevel,
  fresh,
});

// Catalog order as given.
const games: G[] = [
  g('dev-ntr2', 10, false, true, 2),
  g('done-ntr1', 5, true, true, 1),
  g('done-plain', 5, true, false, 0),
  g('flag-level0', 0, false, true, 0),
  g('new-ntr3', 20, false, true, 3, true),
  g('level-without-flag', 10, true, false, 2),
];

test('tier options are the distinct required tiers, ascending', () => {
  assert.deepEqual(tierOptions(games), [0, 5, 10, 20]);
  assert.deepEqual(tierOptions([]), []);
});

test('filters keep catalog order and combine', () => {
  const cases: [Partial<BrowseFilters>, string[]][] = [
    [{}, games.map((x) => x.slug)],
    [{status: 'dev'}, ['dev-ntr2', 'flag-level0', 'new-ntr3']],
    [{status: 'done'}, ['done-ntr1', 'done-plain', 'level-without-flag']],
    [{tier: '5'}, ['done-ntr1', 'done-plain']],
    [{tier: '0'}, ['flag-level0']],
    [{tier: '7'}, []],
    [{ntr: 'none'}, ['done-plain', 'flag-level0', 'level-without-flag']],
    [{ntr: '2'}, ['dev-ntr2']],
    [{ntr: '3', status: 'done'}, []],
    [{ntr: '1', tier: '5', status: 'done'}, ['done-ntr1']],
  ];
  for (const [over, want] of cases) {
    assert.deepEqual(filterGames(games, {...allFilters(), ...over}).map((x) => x.slug), want, JSON.stringify(over));
  }
});

test('groups: new first; with status All split by NTR and completion; otherwise new and the rest', () => {
  const shape = (status: BrowseFilters['status'], list: G[]) =>
    browseGroups(list, status, (x) => x.fresh).map((grp) => [grp.heading, grp.games.map((x) => x.slug)]);
  assert.deepEqual(shape('all', games), [
    ['✦ New releases', ['new-ntr3']],
    ['In Development', ['dev-ntr2']],
    ['Completed', ['done-ntr1']],
    // A completed game without NTR content, and a level without the flag, count as Non-NTR.
    ['Non-NTR', ['done-plain', 'flag-level0', 'level-without-flag']],
  ]);
  const dev = filterGames(games, {...allFilters(), status: 'dev'});
  assert.deepEqual(shape('dev', dev), [
    ['✦ New releases', ['new-ntr3']],
    ['Everything else', ['dev-ntr2', 'flag-level0']],
  ]);
  const done = filterGames(games, {...allFilters(), status: 'done'});
  assert.deepEqual(shape('done', done), [[null, ['done-ntr1', 'done-plain', 'level-without-flag']]]);
  assert.deepEqual(shape('dev', [games[4]]), [['✦ New releases', ['new-ntr3']]]);
  assert.deepEqual(shape('all', []), []);
});
