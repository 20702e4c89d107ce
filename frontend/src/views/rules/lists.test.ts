import {test} from 'node:test';
import assert from 'node:assert/strict';
import {
  downloadsList,
  libraryGames,
  librarySubline,
  recordsUnder,
  rowPlatform,
  scanMessage,
  updatesList,
  versionArrow,
} from './lists';
import type {GameStatus} from '../../store/rules';

const games = ['a', 'b', 'c', 'd', 'e'].map((slug) => ({slug}));

test('Library lists the games with a record on this platform, an empty probed version included', () => {
  const records = new Map([
    ['c', '1.0'],
    ['a', ''],
  ]);
  assert.deepEqual(libraryGames(games, (s) => records.has(s)).map((g) => g.slug), ['a', 'c']);
  assert.equal(librarySubline(0), 'Games installed on this device.');
  assert.equal(librarySubline(2), 'Games installed on this device · 2.');
});

test('Updates keep the store order and drop games that are not current', () => {
  assert.deepEqual(updatesList(['d', 'zz', 'b'], games).map((g) => g.slug), ['d', 'b']);
  assert.equal(versionArrow('1.1.0', '1.2.0'), 'v1.1.0 → v1.2.0');
  assert.equal(versionArrow('', '1.2.0'), 'v? → v1.2.0');
  assert.equal(versionArrow(undefined, '1.2.0'), 'v? → v1.2.0');
});

test('Downloads: downloading, then queued, then the rest, each in store order, of every platform', () => {
  const status: Record<string, GameStatus> = {
    'a|mac': 'paused',
    'b|mac': 'queued',
    'c|mac': 'update-available',  // an update waiting in the queue
    'd|pc': 'downloading',
    'e|mac': 'queued',
    'a|pc': 'paused',
  };
  const catalogs: Record<string, readonly{slug: string}[]> = {mac: games, pc: games.slice(0, 4)};
  const active = ['a|mac', 'b|mac', 'c|mac', 'gone|mac', 'd|pc', 'e|mac', 'a|pc', 'e|pc', 'f|android'];
  const rows = downloadsList(
    active,
    (key) => catalogs[key.split('|')[1]]?.find((g) => g.slug === key.split('|')[0]),
    (key) => status[key],
  );
  assert.deepEqual(rows.map((r) => r.item), ['d|pc', 'b|mac', 'e|mac', 'a|mac', 'c|mac', 'a|pc']);
  assert.deepEqual(rows.map((r) => r.game.slug), ['d', 'b', 'e', 'a', 'c', 'a']);
  const name = (p: string) => p.toUpperCase();
  assert.equal(rowPlatform('pc', 'mac', name), 'PC build');
  assert.equal(rowPlatform('mac', 'mac', name), '');
});

test('a scan counts the records in the scanned folder and below it only', () => {
  const records = [
    {installPath: '/home/u/Games/a/mac'},
    {installPath: '/home/u/Games/b'},
    {installPath: '/home/u/Games2/c'},
    {installPath: '/home/u/Games'},
    {installPath: 'C:\\QuillmossGames\\d\\pc'},
  ];
  const cases: [string, number][] = [
    ['/home/u/Games', 3],
    ['/home/u/Games/', 3],
    ['/home/u/Games/a', 1],
    ['/home/u', 4],
    ['/nowhere', 0],
    ['C:\\QuillmossGames', 1],
  ];
  for (const [root, want] of cases) assert.equal(recordsUnder(records, root), want, root);
  assert.equal(scanMessage(1), 'Found 1 installed game.');
  assert.equal(scanMessage(0), 'Found 0 installed games.');
  assert.equal(scanMessage(3), 'Found 3 installed games.');
});
