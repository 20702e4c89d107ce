// The pure rules of the store: a game's status and what the member's tier allows for it (which
// decide what its buttons offer), the keys of games, and the folder an install writes. The views
// read them through the store; nothing here reaches the native side.

import type {Game, PlatformId} from '../types';

// The status values a game can have in the store.
export type GameStatus =|'playing'|'paused'|'downloading'|'queued'|'not-installed'|'installed'|'update-available';

// The access fields of one game: what the member's tier allows.
export interface AccessFields {
  onDisk: boolean;
  locked: boolean;
  gatedNewer: boolean;
  updateGated: boolean;
  unlockTier: number;
  latestVersion: string;
}

export function gameKey(slug: string, platform: PlatformId): string {
  return `${slug}|${platform}`;
}

// Splits a game key at its last "|": the platform id never holds one, a slug might.
export function splitKey(key: string): [string, PlatformId] {
  const at = key.lastIndexOf('|');
  return [key.slice(0, at), key.slice(at + 1)];
}

export interface StatusInput {
  catalogVersion: string;
  versionsNewestFirst: readonly string[];
  // The installed version; undefined when there is no record.
  recordVersion: string|undefined;
  playing: boolean;
  paused: boolean;
  installing: boolean;
}

// A game's status; the first rule that matches wins. `LibraryStore.get` turns "not-installed" into
// "queued" while the game waits in the queue.
export function gameStatus(s: StatusInput): GameStatus {
  if (s.playing) return 'playing';
  if (s.paused) return 'paused';
  if (s.installing) return 'downloading';
  if (s.recordVersion === undefined) return 'not-installed';
  if (s.recordVersion === s.catalogVersion) return 'installed';
  const installed = s.versionsNewestFirst.indexOf(s.recordVersion);
  const offered = s.versionsNewestFirst.indexOf(s.catalogVersion);
  if (installed < 0 || offered < 0 || offered < installed) return 'update-available';
  return 'installed';
}

// Whether version `a` is `b` or newer, by their places in the game's version list (newest first).
export function isAtLeast(a: string, b: string, versionsNewestFirst: readonly string[]): boolean {
  if (a === b) return true;
  const ia = versionsNewestFirst.indexOf(a);
  const ib = versionsNewestFirst.indexOf(b);
  if (ia < 0 || ib < 0) return false;
  return ia <= ib;
}

// What the member's tier allows for a game, given what is installed and the game's status.
export function accessGate(game: Game, installedVersion: string|undefined, status: GameStatus): AccessFields {
  // A located folder whose version the probe did not find is on disk all the same: its version is
  // an empty text, never undefined.
  const onDisk = installedVersion !== undefined;
  const versions = game.versionsNewestFirst ?? [];
  const pending = game.pending ?? null;
  const gatedNewer = game.unlocked && game.olderRelease && pending !== null &&
    !(onDisk && isAtLeast(installedVersion as string, pending.version, versions));
  return {
    onDisk,
    locked: !game.unlocked && !onDisk,
    gatedNewer,
    updateGated: status === 'update-available' && !game.unlocked,
    unlockTier: gatedNewer ? (pending?.unlockTier ?? game.requiredTier) : game.requiredTier,
    latestVersion: pending ? pending.version : game.version,
  };
}

// Joins folder names with "/", without doubling a separator at the root's end.
export function joinPath(root: string, ...names: string[]): string {
  let base = root;
  while (base.length > 1 && base.endsWith('/')) base = base.slice(0, -1);
  if (base === '/') return '/' + names.join('/');
  return [base, ...names].join('/');
}

// The folder an install writes: the recorded folder of an installed game, otherwise the target
// root, the slug and the platform id. The install and a later cancel use the same rule, so a
// cancelled fresh install discards exactly the folder it was writing.
export function installFolder(
  recordFolder: string|undefined,
  target: string,
  slug: string,
  platform: PlatformId,
): string {
  if (recordFolder !== undefined && recordFolder !== '') return recordFolder;
  return joinPath(target, slug, platform);
}

// The native side's own text for an install that stopped because it was asked to, exactly. Any
// other text is a failure, even one that holds the word (a file named "cancel_button.png" that
// could not be written); the install flow also asks whether the member did ask for the stop.
export function isCancellation(text: string): boolean {
  return text === 'cancelled';
}
