import {test} from 'node:test';
import assert from 'node:assert/strict';
import {dayHeading, groupByDay, releaseTime} from './calendar';

test('entries group by day in the service order; a day that comes back forms a second group', () => {
  const entries = [
    {date: '2026-12-20T10:00:00Z', id: 1},
    {date: '2026-12-20', id: 2},
    {date: '2026-12-21', id: 3},
    {date: '2026-12-20T23:00:00Z', id: 4},
  ];
  assert.deepEqual(
    groupByDay(entries).map((grp) => [grp.day, grp.entries.map((e) => e.id)]),
    [
      ['2026-12-20', [1, 2]],
      ['2026-12-21', [3]],
      ['2026-12-20', [4]],
    ],
  );
  assert.deepEqual(groupByDay([]), []);
});

test('day headings use the UTC calendar', () => {
  const cases: [string, string][] = [
    ['2026-12-20', 'Sun, Dec 20'],
    ['2027-01-01', 'Fri, Jan 1'],
    ['soon', 'soon'],
  ];
  for (const [day, want] of cases) assert.equal(dayHeading(day, 'en-US'), want, day);
  assert.equal(dayHeading('2026-12-20', 'de-DE'), 'So., 20. Dez.');
});

test('release time pills: released, today, days and hours', () => {
  const cases: [number, string, string][] = [
    [-100, 'Released', 'past'],
    [0, 'Released', 'past'],
    [1, 'Today', 'today'],
    [86_399, 'Today', 'today'],
    [86_400, 'in 1d 0h', 'future'],
    [259_200 + 3 * 3_600 + 59, 'in 3d 3h', 'future'],
    [2_505_600, 'in 29d 0h', 'future'],
  ];
  for (const [seconds, text, kind] of cases) assert.deepEqual(releaseTime(seconds), {text, kind}, String(seconds));
});
