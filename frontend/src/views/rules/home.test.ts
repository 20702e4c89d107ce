import {test} from 'node:test';
import assert from 'node:assert/strict';
import {
  carouselChoice,
  comingSoon,
  gameShelves,
  releaseAge,
  slideAction,
  slideChips,
  slideRibbon,
  timeUntilRelease,
  upcomingFor,
  type HomeGame,
  type ShelfFacts,
} from './home';
import type {GameStatus} from '../../store/rules';

const NOW = Date.UTC(2026, 11, 17, 12, 0, 0);  // 2026-12-17 12:00 UTC
const DAY = 86_400;

function game(slug: string, over: Partial<HomeGame> = {}): HomeGame {
  return {
    slug,
    title: slug,
    version: '1.0',
    platform: 'mac',
    requiredTier: 5,
    unlocked: true,
    updatedAt: '',
    changelog: '',
    releaseDate: null,
    ...over,
  };
}

test('carousel takes up to five new games, else up to five updated since the day 31 days ago', () => {
  const cases: {name: string; games: HomeGame[]; fresh: string[]; want: string[]; wantFresh: boolean}[] = [
    {
      name: 'new games win, in catalog order, at most five',
      games: ['a', 'b', 'c', 'd', 'e', 'f', 'g'].map((s) => game(s, {updatedAt: '2026-12-16'})),
      fresh: ['b', 'c', 'd', 'e', 'f', 'g'],
      want: ['b', 'c', 'd', 'e', 'f'],
      wantFresh: true,
    },
    {
      name: 'the boundary day (2026-11-16) counts, the day before does not',
      games: [
        game('edge', {updatedAt: '2026-11-16T00:00:00Z'}),
        game('old', {updatedAt: '2026-11-15T23:59:59Z'}),
        game('late', {updatedAt: '2026-12-17'}),
      ],
      fresh: [],
      want: ['edge', 'late'],
      wantFresh: false,
    },
    {
      name: 'a missing or malformed date never counts',
      games: [game('none'), game('words', {updatedAt: 'yesterday!'})],
      fresh: [],
      want: [],
      wantFresh: false,
    },
  ];
  for (const c of cases) {
    const got = carouselChoice(c.games, (g) => c.fresh.includes(g.slug), NOW);
    assert.deepEqual(got.games.map((g) => g.slug), c.want, c.name);
    assert.equal(got.fresh, c.wantFresh, c.name);
  }
});

test('release age in whole days, then weeks', () => {
  const cases: [number|null, string][] = [
    [null, ''],
    [NOW / 1000 + 3600, 'Today'],  // a release time in the future
    [NOW / 1000 - 3600, 'Today'],
    [NOW / 1000 - DAY, 'Yesterday'],
    [NOW / 1000 - 2 * DAY - 5, '2 days ago'],
    [NOW / 1000 - 13 * DAY, '13 days ago'],
    [NOW / 1000 - 14 * DAY, '2 weeks ago'],
    [NOW / 1000 - 20 * DAY, '2 weeks ago'],
    [NOW / 1000 - 21 * DAY, '3 weeks ago'],
  ];
  for (const [release, want] of cases) assert.equal(releaseAge(release, NOW), want, String(release));
});

test('slide ribbon: locked, then older build, then fresh, then recently updated', () => {
  const g = game('g', {version: '1.2', releaseDate: NOW / 1000 - 3 * DAY});
  const open = {locked: false, gatedNewer: false, latestVersion: '1.2', unlockTierLabel: '$10'};
  const cases: [string, Parameters<typeof slideRibbon>[1], boolean, ReturnType<typeof slideRibbon>][] = [
    [
      'locked beats everything',
      {...open, locked: true, gatedNewer: true, latestVersion: '2.0', unlockTierLabel: '$25'},
      true,
      {tone: 'locked', text: '🔒 UNLOCK AT $25 TIER', small: 'v2.0'},
    ],
    [
      'older build names the latest and what you have',
      {...open, gatedNewer: true, latestVersion: '1.4', unlockTierLabel: '$15'},
      true,
      {tone: 'older', text: '↓ OLDER BUILD · LATEST v1.4 AT $15', small: 'you have v1.2'},
    ],
    ['fresh', open, true, {tone: 'fresh', text: '✦ JUST DROPPED', small: 'v1.2 · 3 days ago'}],
    ['recent', open, false, {tone: 'recent', text: 'RECENTLY UPDATED', small: 'v1.2'}],
  ];
  for (const [name, gate, fresh, want] of cases) assert.deepEqual(slideRibbon(g, gate, fresh, NOW), want, name);
});

test('slide chips: first three change-log lines without bullets, else a summary', () => {
  const cases: [string, string[]][] = [
    ['- New ending\n\n•  Faster saves \n* \n*Fixed typo\n- Fourth', ['New ending', 'Faster saves', 'Fixed typo']],
    ['  one line  ', ['one line']],
    ['-\n•\n   ', ['v3.1 · MAC · $10 tier']],
    ['', ['v3.1 · MAC · $10 tier']],
  ];
  for (const [changelog, want] of cases) {
    assert.deepEqual(slideChips(game('g', {version: '3.1', changelog}), '$10'), want, JSON.stringify(changelog));
  }
});

test('slide action button by lock and status', () => {
  const cases: [GameStatus, boolean, string, string, boolean][] = [
    ['installed', true, '⬆ Upgrade to $25 to unlock', 'gold', false],
    ['playing', false, '■ Stop', 'stop', false],
    ['downloading', false, 'Installing…', 'primary', true],
    ['queued', false, 'Queued', 'primary', false],
    ['installed', false, '▶ Play', 'primary', false],
    ['update-available', false, '▶ Play', 'primary', false],
    ['paused', false, '▶ Resume', 'primary', false],
    ['not-installed', false, '⬇ Install v2.0', 'primary', false],
  ];
  for (const [status, locked, label, tone, disabled] of cases) {
    assert.deepEqual(slideAction(status, locked, '2.0', '$25'), {label, tone, disabled}, `${status} ${locked}`);
  }
});

test('time until a release', () => {
  const cases: [number, string][] = [
    [-5, 'now'],
    [0, 'now'],
    [1, 'soon'],
    [3_599, 'soon'],
    [3_600, 'in 1h'],
    [86_399, 'in 23h'],
    [86_400, 'in 1d'],
    [3 * DAY + 7_200, 'in 3d'],
  ];
  for (const [seconds, want] of cases) assert.equal(timeUntilRelease(seconds), want, String(seconds));
});

test('coming soon and one game\'s upcoming release: future entries only, the soonest kept', () => {
  const entries = [
    {gameSlug: 'a', secondsUntil: 900, v: 'a-late'},
    {gameSlug: 'b', secondsUntil: 0, v: 'b-released'},
    {gameSlug: 'c', secondsUntil: 300, v: 'c'},
    {gameSlug: 'a', secondsUntil: 100, v: 'a-soon'},
    {gameSlug: 'd', secondsUntil: 300, v: 'd'},
    {gameSlug: 'c', secondsUntil: 300, v: 'c-again'},
  ];
  assert.deepEqual(comingSoon(entries).map((e) => e.v), ['a-soon', 'c', 'd']);
  assert.equal(upcomingFor(entries, 'a')?.v, 'a-soon');
  // Of two entries at the same time the first one listed.
  assert.equal(upcomingFor(entries, 'c')?.v, 'c');
  assert.equal(upcomingFor(entries, 'b'), undefined, 'a release in the past is not upcoming');
  assert.equal(upcomingFor(entries, 'e'), undefined);
});

test('shelves: membership, order and empty shelves left out', () => {
  const games = [
    game('new-installed', {requiredTier: 5}),
    game('new-open', {requiredTier: 5}),
    game('update', {requiredTier: 5}),
    game('update-locked', {requiredTier: 20, unlocked: false}),
    game('playing', {requiredTier: 5}),
    game('locked-10', {requiredTier: 10, unlocked: false}),
    game('queued-update', {requiredTier: 5}),
    game('open', {requiredTier: 0}),
  ];
  const facts: Record<string, ShelfFacts> = {
    'new-installed': {status: 'installed', isNew: true},
    'new-open': {status: 'not-installed', isNew: true},
    update: {status: 'update-available', isNew: false},
    'update-locked': {status: 'update-available', isNew: false},
    playing: {status: 'playing', isNew: false},
    'locked-10': {status: 'not-installed', isNew: false},
    // An update waiting in the queue keeps its status.
    'queued-update': {status: 'update-available', isNew: false},
    open: {status: 'not-installed', isNew: false},
  };
  const {before, after} = gameShelves(games, (g) => facts[g.slug]);
  const shape = (shelves: typeof before) => shelves.map((s) => [s.heading, s.games.map((g) => g.slug), s.seeAll]);
  assert.deepEqual(shape(before), [
    ['✦ New releases', ['new-installed', 'new-open'], 'browse'],
    ['↑ Updates ready', ['update', 'queued-update'], 'updates'],
    ['▶ Installed', ['new-installed', 'playing'], 'browse'],
    ['🔒 Unlock more — higher tiers', ['locked-10', 'update-locked'], 'browse'],
  ]);
  assert.deepEqual(shape(after), [['✓ Available content', ['open'], 'browse']]);

  const none = gameShelves([game('x')], () => ({status: 'installed', isNew: false}));
  assert.deepEqual(none.before.map((s) => s.id), ['installed']);
  assert.deepEqual(none.after, []);
});
