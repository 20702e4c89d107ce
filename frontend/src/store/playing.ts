// Games being played: launching and stopping them, and the set of those that run, kept right by
// the native "game-exited" event.

import type {Bridge} from '../bridge';
import type {GameExited} from '../types';
import {gameKey} from './rules';
import type {StoreState} from './state';

export class Playing {
  private exitWatchers = new Map<string, Set<() => void>>();

  constructor(
    private readonly state: StoreState,
    private readonly bridge: Bridge,
  ) {}

  // Asks the native side which games run now.
  async refresh(): Promise<void> {
    try {
      const running = await this.bridge.invoke<string[]>('running_games');
      this.state.playing = new Set(running);
    } catch {
      // Nothing known is running; "game-exited" keeps the set right from here on.
    }
  }

  async launch(slug: string): Promise<void> {
    const state = this.state;
    const key = state.key(slug);
    if (state.device === 'android') {
      const pkg = state.catalog.get(slug)?.androidPackage || state.records.get(key)?.installPath;
      if (!pkg) throw "This game isn't installed.";
      await this.bridge.invoke('launch_apk', {package: pkg});
      return;
    }
    let exitedEarly = false;
    const off = this.onExit(key, () => (exitedEarly = true));
    try {
      await this.bridge.invoke('launch_game', {slug, platform: state.platform});
    } finally {
      off();
    }
    // The game may have ended (and said so) before the launch was answered: ask what runs.
    let running = !exitedEarly;
    try {
      running = (await this.bridge.invoke<string[]>('running_games')).includes(key);
    } catch {
      // Keep what the events said.
    }
    if (running) state.playing.add(key);
    state.emit();
  }

  stop(slug: string): void {
    void this.bridge.invoke('stop_game', {slug, platform: this.state.platform}).catch(() => {});
  }

  // The "game-exited" event of the native side.
  applyExit(e: GameExited): void {
    const key = gameKey(e.slug, e.platform);
    for (const watcher of this.exitWatchers.get(key) ?? []) watcher();
    this.state.playing.delete(key);
    this.state.emit();
  }

  private onExit(key: string, watcher: () => void): () => void {
    let set = this.exitWatchers.get(key);
    if (!set) this.exitWatchers.set(key, (set = new Set()));
    set.add(watcher);
    return () => set?.delete(watcher);
  }
}
