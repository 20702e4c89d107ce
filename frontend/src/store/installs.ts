// The install flow: queueing, running, pausing, cancelling and repairing installs, and what is left
// of unfinished ones. Installs run one at a time through the `InstallQueue`.

import type {Bridge} from '../bridge';
import {errorText} from '../error-text';
import type {ProgressEvent, PlatformId, VerifyReport} from '../types';
import type {InstallFolders} from './folders';
import {InstallQueue} from './queue';
import type {InstallRecords} from './records';
import {gameKey, isCancellation, splitKey} from './rules';
import type {StoreState} from './state';

export class Installs {
  readonly queue: InstallQueue;
  private pausedRestored = false;
  // Active installs asked to stop (paused or cancelled) that have not ended yet.
  private stopping = new Set<string>();
  // The member's actions on each key (install, pause, cancel), counted: a cancel discards the
  // folder only when no later action came while its install was stopping.
  private actions = new Map<string, number>();
  // Folders of installs that failed in this page's life. They are not remembered across a reload
  // (a failed install is not a paused one), but an install of the game into another folder
  // discards the partial files left here.
  private failedFolders = new Map<string, string>();
  // Keys whose install is the repair a verify queued.
  private repairs = new Set<string>();

  constructor(
    private readonly state: StoreState,
    private readonly bridge: Bridge,
    private readonly folders: InstallFolders,
    private readonly records: InstallRecords,
  ) {
    this.queue = new InstallQueue((key) => this.runInstall(key));
  }

  // Whether an install runs or waits (a logout or a scan must not run beside it).
  hasInstallWork(): boolean {
    return this.queue.active !== null || this.queue.items.length > 0;
  }

  // Starts or resumes an install of the game on a platform (the one being browsed by default).
  enqueue(slug: string, platform: PlatformId = this.state.platform): void {
    const state = this.state;
    const key = gameKey(slug, platform);
    this.act(key);
    state.errors.delete(key);
    state.paused.delete(key);
    if (state.device === 'android') {
      void this.installApkFlow(slug);
      state.emit();
      return;
    }
    if (this.folders.remembered(key) === undefined) {
      const folder = this.folders.folderFor(key);
      this.discardFailedUnless(key, folder);
      this.folders.remember(key, folder);
    }
    // Pressed while the paused or cancelled install is still stopping: run it again once it ended.
    if (this.stopping.has(key)) this.queue.addWhenDone(key);
    else this.queue.add(key);
    state.emit();
  }

  // Stops an install and keeps what it fetched, for a later Resume into the same folder.
  pause(slug: string, platform: PlatformId = this.state.platform): void {
    const state = this.state;
    const key = gameKey(slug, platform);
    if (state.locating.has(key)) return;
    this.act(key);
    state.paused.add(key);
    this.queue.remove(key);
    if (this.queue.active === key) this.stopping.add(key);
    this.askToStop(slug, platform);
    state.emit();
  }

  // Stops an install and discards its partial folder, once nothing writes into it any more. A
  // folder that holds an install marker (an update that was cancelled) is kept by the native side.
  async cancel(slug: string, platform: PlatformId = this.state.platform): Promise<void> {
    const state = this.state;
    const key = gameKey(slug, platform);
    if (state.locating.has(key)) return;
    const folder = this.folders.folderFor(key);
    const action = this.act(key);
    state.paused.delete(key);
    state.pausedAt.delete(key);
    this.repairs.delete(key);
    this.queue.remove(key);
    if (this.queue.active === key) this.stopping.add(key);
    this.askToStop(slug, platform);
    state.emit();
    await this.queue.finished(key);
    // Installed, paused or cancelled again while it was stopping: that later action decides what
    // becomes of the folder.
    if (this.actions.get(key) !== action || this.queue.active === key || this.queue.isQueued(key)) return;
    try {
      await this.bridge.invoke('discard_partial', {installDir: folder});
    } catch {
      // What could not be removed stays on disk; there is nothing else to undo.
    }
    this.folders.forget(key);
    this.failedFolders.delete(key);
    state.emit();
  }

  // Deletes an installed game; refused while it is being installed.
  async uninstall(slug: string): Promise<void> {
    const state = this.state;
    const key = state.key(slug);
    if (this.queue.active === key || state.locating.has(key))
      throw 'This game is being installed. Cancel the install first.';
    this.queue.remove(key);
    state.paused.delete(key);
    state.pausedAt.delete(key);
    await this.bridge.invoke('uninstall_game', {slug, platform: state.platform});
    state.records.delete(key);
    this.folders.forget(key);
    this.failedFolders.delete(key);
    this.repairs.delete(key);
    state.emit();
  }

  // Checks the installed files; a damaged install is queued for repair at once.
  async verify(slug: string): Promise<VerifyReport> {
    const report = await this.bridge.invoke<VerifyReport>('verify_game', {slug, platform: this.state.platform});
    if (report.missing > 0 || report.mismatched > 0) {
      this.repairs.add(this.state.key(slug));
      this.enqueue(slug);
    }
    return report;
  }

  // Stops every install that runs or waits and resolves when none writes any more; the folders
  // stay remembered, so each can be resumed after the next sign-in.
  async stopAll(): Promise<void> {
    const state = this.state;
    for (const key of this.queue.queued()) {
      this.queue.remove(key);
      state.paused.add(key);
    }
    const active = this.queue.active;
    if (active !== null) {
      const [slug, platform] = splitKey(active);
      state.paused.add(active);
      this.askToStop(slug, platform);
      state.emit();
      await this.queue.finished(active);
    }
    state.emit();
  }

  // Installs that were left unfinished by an earlier page read as paused, ready for Resume or
  // Cancel on the folder they wrote, with how far they had come when that was noted.
  restorePausedMarks(): void {
    if (this.pausedRestored) return;
    this.pausedRestored = true;
    for (const key of this.folders.unfinished()) {
      if (this.state.installing.has(key) || this.queue.active === key || this.queue.isQueued(key)) continue;
      this.state.paused.add(key);
      const done = this.folders.done(key);
      if (done) this.state.pausedAt.set(key, done);
    }
  }

  // Unfinished installs of games that their platform's catalog no longer lists have no row to
  // resume or cancel them from: they are forgotten (their files stay where they are). A platform
  // whose catalog the page has not loaded is not judged.
  dropUnlisted(): void {
    const state = this.state;
    for (const key of new Set([...state.paused, ...this.folders.unfinished()])) {
      const [slug, platform] = splitKey(key);
      const catalog = platform === state.platform ? state.catalog : state.catalogs.get(platform);
      if (!catalog || catalog.has(slug) || this.busy(key)) continue;
      state.paused.delete(key);
      state.pausedAt.delete(key);
      this.folders.forget(key);
    }
  }

  // The "install-progress" event of the native side.
  applyProgress(e: ProgressEvent): void {
    const state = this.state;
    const key = gameKey(e.slug, e.platform);
    if (!state.installing.has(key) && !state.locating.has(key)) return;
    state.progress.set(key, {done: e.done, total: e.total});
    // A pause or cancel that reached the native side before the install had registered its stop
    // flag was lost: ask again while the stopped install still reports.
    if ((state.paused.has(key) || this.stopping.has(key)) && state.installing.has(key))
      this.askToStop(e.slug, e.platform);
    if (e.platform === state.platform) state.progressed.call(e.slug);
    state.installProgressed.call(e.slug, e.platform);
  }

  // Runs one install; only the queue calls it.
  private async runInstall(key: string): Promise<void> {
    const state = this.state;
    const [slug, platform] = splitKey(key);
    state.installing.add(key);
    state.emit();
    const folder = this.folders.folderFor(key);
    this.folders.remember(key, folder);
    try {
      await this.bridge.invoke('install_game', {slug, platform, installDir: folder});
      this.folders.forget(key);
      this.failedFolders.delete(key);
      state.paused.delete(key);
      state.pausedAt.delete(key);
      state.records.set(key, await this.records.afterInstall(slug, platform, folder));
      if (this.repairs.delete(key)) state.repaired.call(slug, platform);
    } catch (e) {
      // Only the native side's "cancelled" after a pause or cancel the member asked for is a
      // cancellation; any other end is a failure, shown with its words.
      const cancelled = isCancellation(errorText(e)) && (this.stopping.has(key) || state.paused.has(key));
      // A failed install that the member did not pause is no longer an unfinished one to resume
      // after a restart; its folder is known for this page's life only.
      if (!cancelled && !state.paused.has(key)) {
        this.folders.forget(key);
        state.pausedAt.delete(key);
        this.failedFolders.set(key, folder);
      }
      if (!cancelled) this.installFailed(key, e);
    } finally {
      // A paused install keeps how far it had come for its Downloads row, across a restart too.
      const progress = state.progress.get(key);
      if (state.paused.has(key) && progress) {
        state.pausedAt.set(key, progress);
        this.folders.rememberDone(key, progress);
      }
      state.installing.delete(key);
      this.stopping.delete(key);
      state.progress.delete(key);
      state.emit();
    }
  }

  // The mobile build's install.
  private async installApkFlow(slug: string): Promise<void> {
    const state = this.state;
    const key = state.key(slug);
    state.installing.add(key);
    state.emit();
    try {
      await this.bridge.invoke('install_apk', {slug});
    } catch (e) {
      this.installFailed(key, e);
    } finally {
      state.installing.delete(key);
      state.emit();
    }
  }

  // A failed install keeps its text on the game and tells the failure listeners.
  private installFailed(key: string, e: unknown): void {
    const text = errorText(e);
    const [slug, platform] = splitKey(key);
    const repair = this.repairs.delete(key);
    this.state.errors.set(key, text);
    this.state.failures.call(slug, platform, text, repair);
  }

  private askToStop(slug: string, platform: PlatformId): void {
    void this.bridge.invoke('cancel_install', {slug, platform}).catch(() => {});
  }

  private act(key: string): number {
    const count = (this.actions.get(key) ?? 0) + 1;
    this.actions.set(key, count);
    return count;
  }

  // An install into another folder than the one a failed install of the game wrote (the member
  // chose a new location, say after "No space left") discards the failed one's partial files,
  // unless one folder lies inside the other. A folder that holds an install marker is kept by
  // the native side.
  private discardFailedUnless(key: string, folder: string): void {
    const failed = this.failedFolders.get(key);
    if (failed === undefined || failed === folder) return;
    this.failedFolders.delete(key);
    const inside = (a: string, b: string) => a.startsWith(b.endsWith('/') ? b : `${b}/`);
    if (inside(folder, failed) || inside(failed, folder)) return;
    void this.bridge.invoke('discard_partial', {installDir: failed}).catch(() => {});
  }

  // Whether an install of the key runs, waits or is still stopping.
  private busy(key: string): boolean {
    return this.state.installing.has(key) || this.queue.active === key || this.queue.isQueued(key) || this.stopping.has(key);
  }
}
