// What the store knows, shared by its parts (records, installs, games being played), and the
// listeners that hear of changes. The parts change the sets and maps here and then call `emit`.

import type {Progress} from '../text';
import type {Game, PlatformId} from '../types';
import {gameKey} from './rules';

// What the store knows about one installed game on one platform.
export interface RecordEntry {
  installPath: string;
  version: string;
  launchExe?: string;
}

type Listener = () => void;
type ProgressListener = (slug: string) => void;
type InstallProgressListener = (slug: string, platform: PlatformId) => void;
// A failed install (not a cancellation): the game's slug, platform, the failure text and whether
// the install was the repair a verify queued.
export type FailureListener = (slug: string, platform: PlatformId, text: string, repair: boolean) => void;
// A repair a verify queued has installed every file again.
export type RepairListener = (slug: string, platform: PlatformId) => void;

// Subscribers of one kind; the answer of `add` removes the subscriber again.
class Listeners<F extends(...args: never[]) => void> {
  private readonly set = new Set<F>();

  add(listener: F): () => void {
    this.set.add(listener);
    return () => this.set.delete(listener);
  }

  // A copy is walked, so a listener may unsubscribe while it is called.
  call(...args: Parameters<F>): void {
    for (const listener of [...this.set]) listener(...args);
  }
}

export class StoreState {
  platform: PlatformId = 'pc';
  // The platform of the device the launcher runs on (`os_platform`): decides the mobile-only
  // branches, whatever platform's catalog is being browsed.
  device: PlatformId = 'pc';
  // The user's home folder, under which the default install root lives.
  homeDir = '';
  catalog = new Map<string, Game>();
  // The catalog of every platform the page has loaded, the current one's included: the rows of
  // installs of another platform than the one being browsed are drawn from them.
  catalogs = new Map<PlatformId, Map<string, Game>>();
  records = new Map<string, RecordEntry>();
  installing = new Set<string>();
  locating = new Set<string>();
  paused = new Set<string>();
  playing = new Set<string>();
  progress = new Map<string, Progress>();
  // How far a paused install had come when it stopped (kept across a restart by the folders).
  pausedAt = new Map<string, Progress>();
  errors = new Map<string, string>();
  readonly changes = new Listeners<Listener>();
  // Progress of the current platform's games (the cards and the game page repaint on it).
  readonly progressed = new Listeners<ProgressListener>();
  // Progress of any install, whatever platform is being browsed (the Downloads rows).
  readonly installProgressed = new Listeners<InstallProgressListener>();
  readonly failures = new Listeners<FailureListener>();
  readonly repaired = new Listeners<RepairListener>();

  key(slug: string, platform: PlatformId = this.platform): string {
    return gameKey(slug, platform);
  }

  // A game of a platform's catalog, when that catalog has been loaded.
  gameOn(slug: string, platform: PlatformId): Game|undefined {
    if (platform === this.platform) return this.catalog.get(slug);
    return this.catalogs.get(platform)?.get(slug);
  }

  emit(): void {
    this.changes.call();
  }
}
