import assert from 'node:assert/strict';
import {test} from 'node:test';
import {lockedHintText, tierChipText, ViewScope} from './shell';

test('locked-games hint: singular for one game, plural otherwise', () => {
  assert.equal(lockedHintText(1), '🔒 1 game locked — upgrade →');
  assert.equal(lockedHintText(3), '🔒 3 games locked — upgrade →');
  assert.equal(tierChipText(4), '$5 tier');
  assert.equal(tierChipText(0), 'Free tier');
});

test('ending a view runs each clean-up once, even after one fails, and moves the generation on', () => {
  const scope = new ViewScope();
  const ran: string[] = [];
  const generation = scope.generation;
  scope.add(() => ran.push('a'));
  scope.add(() => { throw new Error('broken clean-up'); });
  scope.add(() => ran.push('c'));
  scope.end();
  assert.deepEqual(ran, ['a', 'c']);
  assert.equal(scope.isCurrent(generation), false, 'an answer for the ended view is dropped');
  assert.equal(scope.isCurrent(scope.generation), true);
  scope.end();
  assert.deepEqual(ran, ['a', 'c'], 'nothing runs twice');
});
