import {test} from 'node:test';
import assert from 'node:assert/strict';
import {
  locateMessage,
  olderBuild,
  pendingAhead,
  primaryLabel,
  revealInsteadOfPlay,
  tagline,
  uninstallQuestion,
  verifyMessage,
  type DetailGame,
} from './detail';
import type {GameStatus} from '../../store/rules';
import {isAtLeast as storeIsAtLeast} from '../../store';

// The page compares versions with the store's rule over the game's newest-first list.
const order = ['2.0', '1.5', '1.0'];
const isAtLeast = (a: string, b: string) => storeIsAtLeast(a, b, order);

const base: DetailGame = {
  version: '1.5',
  platform: 'mac',
  distribution: 'files',
  olderRelease: false,
  pending: null,
};

test('reveal instead of play: single files and other platforms than the device', () => {
  const cases: [string, string, string, boolean][] = [
    ['mac', 'mac', 'files', false],
    ['pc', 'mac', 'files', true],
    ['mac', 'mac', 'file', true],
    ['android', 'mac', 'file', false],
  ];
  for (const [platform, os, dist, want] of cases) assert.equal(revealInsteadOfPlay(platform, os, dist), want);
});

test('primary label by lock and status', () => {
  const cases: [GameStatus, boolean, boolean, string][] = [
    ['installed', true, false, '⬆ Upgrade to $25'],
    ['playing', false, false, '■ Stop'],
    ['downloading', false, false, 'Installing…'],
    ['queued', false, false, 'Queued'],
    ['installed', false, false, '▶ Play'],
    ['update-available', false, true, '📂 Reveal in folder'],
    ['paused', false, false, '▶ Resume'],
    ['not-installed', false, false, '⬇ Install v1.5'],
  ];
  for (const [status, locked, reveal, want] of cases)
    assert.equal(primaryLabel(status, locked, reveal, '$25', '1.5'), want);
});

test('pending ahead and older build', () => {
  const pending = {...base, olderRelease: true, pending: {version: '2.0'}};
  assert.equal(pendingAhead(pending, '', isAtLeast), true);
  assert.equal(pendingAhead(pending, '1.5', isAtLeast), true);
  assert.equal(pendingAhead(pending, '2.0', isAtLeast), false);
  assert.equal(pendingAhead(base, '', isAtLeast), false);
  assert.equal(olderBuild(pending, '1.5', isAtLeast), true);
  assert.equal(olderBuild(pending, '2.0', isAtLeast), false);
  assert.equal(olderBuild({...base, olderRelease: true}, '2.0', isAtLeast), true);
  assert.equal(olderBuild(base, '', isAtLeast), false);
});

test('tag line by status', () => {
  const cases: [GameStatus, string, boolean, boolean, string][] = [
    ['update-available', '1.0', false, false, 'Installed v1.0 · v1.5 available · MAC'],
    ['update-available', '', true, false, 'Installed copy · v1.5 needs $25 tier · MAC'],
    ['installed', '1.0', false, true, 'v1.0 installed · older release · MAC'],
    ['installed', '', false, false, 'v1.5 installed · MAC'],
    ['not-installed', '', false, true, 'v1.5 · older release · MAC'],
    ['downloading', '', false, false, 'v1.5 · MAC'],
  ];
  for (const [status, installed, gated, older, want] of cases) {
    assert.equal(tagline(base, status, installed, gated, '$25', older), want);
  }
});

test('locate, verify and uninstall texts', () => {
  assert.equal(locateMessage({version: '1.0', files: 4}, '', false), 'Added 4 files (v1.0). You can play it now.');
  assert.equal(locateMessage({version: '', files: 4}, '0.9', false), 'Added 4 files (v0.9). You can play it now.');
  assert.equal(locateMessage({version: '', files: 1}, '', false), 'Added 1 files. You can play it now.');
  // Only revealed on this device: it is not said to be playable.
  assert.equal(locateMessage({version: '1.0', files: 4}, '', true), 'Added 4 files (v1.0). Reveal in folder shows its files.');
  assert.equal(verifyMessage({missing: 0, mismatched: 1}), '0 missing, 1 corrupted — repairing…');
  assert.equal(verifyMessage({missing: 2, mismatched: 0}), '2 missing, 0 corrupted — repairing…');
  assert.equal(verifyMessage({missing: 0, mismatched: 0}), 'All files OK.');
  assert.equal(
    uninstallQuestion('/home/u/My Games/x'),
    'This permanently deletes the downloaded game files in /home/u/My Games/x. Files that the game or you made there, such as saves, stay.',
  );
  assert.equal(
    uninstallQuestion(''),
    'This permanently deletes the downloaded game files from your disk. Files that the game or you made there, such as saves, stay.',
  );
});
