import assert from 'node:assert/strict';
import {test} from 'node:test';
import {
  catalogOrder,
  escapeHtml,
  isNew,
  membershipLink,
  pendingNotice,
  progressLine,
  safeImageUrl,
  sizeText,
  tierLabel,
  unlockTime,
} from './text';
import type {Game} from './types';

test('tierLabel: free at 0 or below, the four price points rounded up, others unchanged', () => {
  const cases: Array<[number, string]> = [
    [0, 'Free'],
    [-3, 'Free'],
    [1, '$1'],
    [4, '$5'],
    [7, '$7'],
    [9, '$10'],
    [14, '$15'],
    [24, '$25'],
    [25, '$25'],
    [50, '$50'],
  ];
  for (const [tier, label] of cases) assert.equal(tierLabel(tier), label, `tier ${tier}`);
});

test('sizeText: the unit changes at each power of 1024', () => {
  const cases: Array<[number, string]> = [
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1 KB'],
    [1536, '2 KB'],
    [1048575, '1024 KB'],
    [1048576, '1 MB'],
    [5.4 * 1048576, '5 MB'],
    [1073741823, '1024 MB'],
    [1073741824, '1.0 GB'],
    [2.25 * 1073741824, '2.3 GB'],
  ];
  for (const [bytes, text] of cases) assert.equal(sizeText(bytes), text, `${bytes} bytes`);
});

test('progress line: percentage of bytes, zero without a total, files while locating', () => {
  const cases: Array<[
    {
      done: number;
      total: number
    } |
      undefined,
    boolean,
    string,
  ]> =
    [
      [undefined, false, '0% · 0 B / 0 B'],
      [{done: 0, total: 0}, false, '0% · 0 B / 0 B'],
      [{done: 512, total: 1024}, false, '50% · 512 B / 1 KB'],
      [{done: 1048576, total: 3 * 1048576}, false, '33% · 1 MB / 3 MB'],
      [{done: 2, total: 3}, false, '67% · 2 B / 3 B'],
      // More bytes than announced (a file fetched again) never reads above 100%.
      [{done: 5 * 1024, total: 4 * 1024}, false, '100% · 5 KB / 4 KB'],
      [{done: 3, total: 10}, true, 'Hashing 3 / 10 files'],
      [undefined, true, 'Hashing 0 / 0 files'],
    ];
  for (const [progress, locating, line] of cases) assert.equal(progressLine(progress, locating), line);
});

test('isNew: released within the last 14 days, not in the future, not without a date', () => {
  const now = 2_000_000_000;
  const day = 86_400;
  const cases: Array<[number | null, boolean]> = [
    [null, false],
    [now, true],
    [now - 14 * day, true],
    [now - 14 * day - 1, false],
    [now + 60, false],
  ];
  for (const [released, expected] of cases) assert.equal(isNew(released, now), expected, `released ${released}`);
});

test('unlock times: soon when absent or past, then days and hours, hours, minutes', () => {
  const now = 1_000_000;
  const cases: Array<[number | null, string]> = [
    [null, 'soon'],
    [now, 'soon'],
    [now - 10, 'soon'],
    [now + 30, 'in 1m'],
    [now + 59 * 60 + 59, 'in 59m'],
    [now + 3600, 'in 1h'],
    [now + 23 * 3600 + 3599, 'in 23h'],
    [now + 24 * 3600, 'in 1d 0h'],
    [now + 53 * 3600 + 120, 'in 2d 5h'],
  ];
  for (const [at, text] of cases) assert.equal(unlockTime(at, now), text, `unlocks at ${at}`);
});

test('pending notice: the unlock time while it is ahead, otherwise the tier', () => {
  const now = 1_000_000;
  assert.equal(pendingNotice({version: '2.0', unlockTier: 9, unlocksAt: now + 7200}, now), 'Latest v2.0 unlocks in 2h');
  assert.equal(pendingNotice({version: '2.0', unlockTier: 9, unlocksAt: now - 1}, now), 'Latest v2.0 · $10 tier');
  assert.equal(pendingNotice({version: '2.0', unlockTier: 0, unlocksAt: null}, now), 'Latest v2.0 · Free tier');
});

test('escapeHtml replaces the five markup characters and nothing else', () => {
  assert.equal(escapeHtml(`<img src=x onerror="a('b')">&`), '&lt;img src=x onerror=&quot;a(&#39;b&#39;)&quot;&gt;&amp;');
  assert.equal(escapeHtml('plain ✦ text'), 'plain ✦ text');
  assert.equal(escapeHtml(undefined), '');
});

test('picture addresses: only absolute http(s) addresses without white space are used', () => {
  const cases: Array<[string | null | undefined, string | null]> = [
    ['https://cdn.example/cover.png', 'https://cdn.example/cover.png'],
    ['http://cdn.example/a b.png', null],
    ['HTTPS://cdn.example/x.png', 'HTTPS://cdn.example/x.png'],
    ['javascript:alert(1)', null],
    ['data:image/png;base64,AAAA', null],
    ['file:///etc/passwd', null],
    ['//cdn.example/x.png', null],
    ['/assets/x.png', null],
    ['https://', null],
    ['https://x.example/a"onerror="b', 'https://x.example/a"onerror="b'],
    ['https://x.example/\n', null],
    ['', null],
    [null, null],
    [undefined, null],
  ];
  for (const [url, expected] of cases) assert.equal(safeImageUrl(url), expected, `address ${url}`);
});

test('membership pages by source, the studio site for anything else', () => {
  assert.match(membershipLink('patreon'), /patreon/);
  assert.match(membershipLink('subscribestar'), /subscribestar/);
  for (const other of ['', 'Patreon', 'paypal', undefined]) assert.match(membershipLink(other), /#download-hub$/);
});

test('catalog order: newest update first as text, then display order', () => {
  const g = (slug: string, updatedAt: string, displayOrder: number) => ({slug, updatedAt, displayOrder}) as Game;
  const ordered =
    catalogOrder([g('a', '2026-01-01', 2), g('b', '2026-03-01', 5), g('c', '', 0), g('d', '2026-01-01', 1)]);
  assert.deepEqual(
    ordered.map((x) => x.slug),
    ['b', 'd', 'a', 'c'],
  );
});
