// The front end's one state store (`LibraryStore`), the face the views and the boot sequence use.
//
// Views read games only through the store and repaint when it notifies them. Every action on a game
// goes through a store method, which calls the native command and updates the store. The store
// reaches the native side only through the `Bridge` it is given and keeps the few things that
// outlive a reload in the `KeyValueStore` it is given (the page's local storage), so it runs in
// node's test runner against fakes of both.
//
// The work is done by parts in store/, each with one concern, over one shared `StoreState`: the
// install records (`InstallRecords`), the install flow (`Installs`, with its `InstallQueue`), games being
// played (`Playing`) and where installs go (`InstallFolders`). The pure rules that decide what a
// game's buttons offer are in store/rules.ts.

import type {Bridge, Unlisten} from './bridge';
import {InstallFolders, noStorage, type KeyValueStore} from './store/folders';
import {Installs} from './store/installs';
import {Playing} from './store/playing';
import {InstallRecords} from './store/records';
import {accessGate, gameKey, gameStatus, splitKey, type AccessFields, type GameStatus} from './store/rules';
import {StoreState, type FailureListener, type RecordEntry, type RepairListener} from './store/state';
import type {Progress} from './text';
import type {Game, GameExited, LocateResult, PlatformId, ProgressEvent, VerifyReport} from './types';

export {
  DEFAULT_ROOT_NAME,
  INSTALL_DIR_KEY,
  INSTALL_DONE_KEY,
  INSTALL_FOLDERS_KEY,
  type KeyValueStore,
} from './store/folders';
export {InstallQueue} from './store/queue';
export {
  accessGate,
  gameKey,
  gameStatus,
  installFolder,
  isAtLeast,
  isCancellation,
  joinPath,
  splitKey,
  type AccessFields,
  type GameStatus,
  type StatusInput,
} from './store/rules';
export type {RecordEntry} from './store/state';

// One game on the store's current platform, as the views read it.
export interface GameView {
  status: GameStatus;
  progress?: Progress;
  installedVersion?: string;
  installPath?: string;
  launchExe?: string;
  // The text of the last failed install.
  error?: string;
  // An existing folder is being hashed to adopt it: status "downloading", but it is not an
  // install, so it offers no Pause or Cancel and its progress counts files (`progressLine`).
  locating: boolean;
  // How far a paused install had come when it stopped, when that is known.
  pausedAt?: Progress;
}

// An install that runs, waits or is paused, of any platform.
export interface ActiveInstall {
  slug: string;
  platform: PlatformId;
}

export class LibraryStore {
  private readonly state = new StoreState();
  private readonly folders: InstallFolders;
  private readonly installRecords: InstallRecords;
  private readonly installs: Installs;
  private readonly play: Playing;
  private listenersBound = false;
  private unlisteners: Unlisten[] = [];

  constructor(
    private readonly bridge: Bridge,
    storage: KeyValueStore = noStorage,
  ) {
    this.folders = new InstallFolders(this.state, storage);
    this.installRecords = new InstallRecords(this.state, bridge, this.folders, () => this.installs.hasInstallWork());
    this.installs = new Installs(this.state, bridge, this.folders, this.installRecords);
    this.play = new Playing(this.state, bridge);
  }

  // ---- what the store knows (the views read it; boot and tests set the first three) ----

  get platform(): PlatformId {
    return this.state.platform;
  }
  set platform(platform: PlatformId) {
    this.state.platform = platform;
  }
  // The platform of the device the launcher runs on (`os_platform`): decides the mobile-only
  // branches, whatever platform's catalog is being browsed.
  get device(): PlatformId {
    return this.state.device;
  }
  set device(device: PlatformId) {
    this.state.device = device;
  }
  // The user's home folder, under which the default install root lives.
  get homeDir(): string {
    return this.state.homeDir;
  }
  set homeDir(folder: string) {
    this.state.homeDir = folder;
  }
  get catalog(): Map<string, Game> {
    return this.state.catalog;
  }
  get records(): Map<string, RecordEntry> {
    return this.state.records;
  }
  get installing(): Set<string> {
    return this.state.installing;
  }
  get paused(): Set<string> {
    return this.state.paused;
  }
  get progress(): Map<string, Progress> {
    return this.state.progress;
  }
  get queue() {
    return this.installs.queue;
  }

  key(slug: string, platform: PlatformId = this.platform): string {
    return this.state.key(slug, platform);
  }

  setPlatform(platform: PlatformId): void {
    this.state.platform = platform;
    this.emit();
  }

  getPlatform(): PlatformId {
    return this.state.platform;
  }

  installedOn(slug: string, platform: PlatformId): boolean {
    return this.state.records.has(gameKey(slug, platform));
  }

  // The default install root: the folder chosen in Settings, else "QuillmossGames" in the home
  // folder.
  defaultInstallRoot(): string {
    return this.folders.defaultRoot();
  }

  setInstallTarget(slug: string, folder: string): void {
    this.folders.setTarget(this.key(slug), folder);
    this.emit();
  }

  installTargetFor(slug: string): string {
    return this.folders.targetFor(this.key(slug));
  }

  // The folder an install of this game on the current platform writes (or would write).
  folderFor(slug: string): string {
    return this.folders.folderFor(this.key(slug));
  }

  // ---- listeners ----

  subscribe(listener: () => void): () => void {
    return this.state.changes.add(listener);
  }

  // Progress of the current platform's games.
  onProgress(listener: (slug: string) => void): () => void {
    return this.state.progressed.add(listener);
  }

  // Progress of any install, whatever platform is being browsed.
  onInstallProgress(listener: (slug: string, platform: PlatformId) => void): () => void {
    return this.state.installProgressed.add(listener);
  }

  onInstallFailed(listener: FailureListener): () => void {
    return this.state.failures.add(listener);
  }

  onRepaired(listener: RepairListener): () => void {
    return this.state.repaired.add(listener);
  }

  emit(): void {
    this.state.emit();
  }

  // ---- the catalog and the records ----

  setCatalog(games: readonly Game[]): void {
    this.state.catalog = new Map();
    for (const game of games) this.state.catalog.set(game.slug, game);
    this.state.catalogs.set(this.state.platform, this.state.catalog);
    this.installs.dropUnlisted();
    this.emit();
  }

  // Takes the catalog of another platform than the one being browsed, for the rows of its
  // installs; the current platform stays.
  addCatalog(platform: PlatformId, games: readonly Game[]): void {
    if (platform === this.state.platform) {
      this.setCatalog(games);
      return;
    }
    this.state.catalogs.set(platform, new Map(games.map((game) => [game.slug, game])));
    this.installs.dropUnlisted();
    this.emit();
  }

  // The platforms of installs that run, wait or are paused whose catalog the page has not
  // loaded (a paused install of another platform after a restart).
  catalogsMissing(): PlatformId[] {
    const platforms: PlatformId[] = [];
    for (const {platform} of this.activeInstalls())
      if (platform !== this.state.platform && !this.state.catalogs.has(platform) && !platforms.includes(platform))
        platforms.push(platform);
    return platforms;
  }

  // A game of a platform's catalog, when the page has loaded that catalog.
  gameOn(slug: string, platform: PlatformId): Game|undefined {
    return this.state.gameOn(slug, platform);
  }

  // Loads the catalog and the install records and binds the two event subscriptions once.
  async hydrate(games: readonly Game[]): Promise<void> {
    this.setCatalog(games);
    await this.installRecords.load(games);
    this.installs.restorePausedMarks();
    this.installs.dropUnlisted();
    await this.play.refresh();
    await this.bindListeners();
    this.emit();
  }

  // A game as the views read it, on the platform being browsed unless another is named.
  get(slug: string, platform: PlatformId = this.platform): GameView {
    const state = this.state;
    const key = this.key(slug, platform);
    const game = state.gameOn(slug, platform);
    const record = state.records.get(key);
    const locating = state.locating.has(key);
    let status = gameStatus({
      catalogVersion: game?.version ?? '',
      versionsNewestFirst: game?.versionsNewestFirst ?? [],
      recordVersion: record?.version,
      playing: state.playing.has(key),
      paused: state.paused.has(key),
      installing: state.installing.has(key) || locating,
    });
    if (status === 'not-installed' && this.queue.isQueued(key)) status = 'queued';
    const view: GameView = {status, locating};
    const progress = state.progress.get(key);
    if (progress) view.progress = {...progress};
    if (record) {
      view.installedVersion = record.version;
      view.installPath = record.installPath;
      if (record.launchExe) view.launchExe = record.launchExe;
    }
    const error = state.errors.get(key);
    if (error !== undefined) view.error = error;
    const pausedAt = state.pausedAt.get(key);
    if (status === 'paused' && pausedAt) view.pausedAt = {...pausedAt};
    return view;
  }

  // The access fields of a catalog game on the current platform.
  gate(game: Game): AccessFields {
    const view = this.get(game.slug);
    return accessGate(game, view.installedVersion, view.status);
  }

  // Installs that run, wait in the queue or are paused, of every platform whichever one is being
  // browsed, each once: installing first, then the queue's order, then the paused ones.
  activeInstalls(): ActiveInstall[] {
    const keys: string[] = [];
    const add = (key: string) => {
      if (!keys.includes(key)) keys.push(key);
    };
    for (const key of this.state.installing) add(key);
    for (const key of this.queue.items) add(key);
    for (const key of this.state.paused) add(key);
    return keys.map((key) => {
      const [slug, platform] = splitKey(key);
      return {slug, platform};
    });
  }

  // Catalog slugs, in the service's order, with an update the member's tier allows.
  updatable(): string[] {
    const slugs: string[] = [];
    for (const game of this.state.catalog.values())
      if (game.unlocked && this.get(game.slug).status === 'update-available') slugs.push(game.slug);
    return slugs;
  }

  // Adopts the installs found below a folder; answers the number of records, 0 on failure.
  rescanInto(root: string): Promise<number> {
    return this.installRecords.rescanInto(root);
  }

  // Adopts an existing folder of the game; the failure goes to the caller.
  locateExisting(slug: string, folder: string): Promise<LocateResult> {
    return this.installRecords.locateExisting(slug, folder);
  }

  setLaunchExe(slug: string, exe: string|null): Promise<void> {
    return this.installRecords.setLaunchExe(slug, exe);
  }

  // ---- installs ----

  // Whether an install runs or waits (a logout or a scan must not run beside it).
  hasInstallWork(): boolean {
    return this.installs.hasInstallWork();
  }

  // Starts or resumes an install (of the platform being browsed unless another is named).
  enqueue(slug: string, platform?: PlatformId): void {
    this.installs.enqueue(slug, platform);
  }

  // Stops an install and keeps what it fetched, for a later Resume into the same folder.
  pause(slug: string, platform?: PlatformId): void {
    this.installs.pause(slug, platform);
  }

  // Stops an install and discards its partial folder, once nothing writes into it any more.
  cancel(slug: string, platform?: PlatformId): Promise<void> {
    return this.installs.cancel(slug, platform);
  }

  // Deletes an installed game; refused while it is being installed.
  uninstall(slug: string): Promise<void> {
    return this.installs.uninstall(slug);
  }

  // Checks the installed files; a damaged install is queued for repair at once.
  verify(slug: string): Promise<VerifyReport> {
    return this.installs.verify(slug);
  }

  // Stops every install that runs or waits and resolves when none writes any more.
  stopAllInstalls(): Promise<void> {
    return this.installs.stopAll();
  }

  // ---- games being played ----

  launch(slug: string): Promise<void> {
    return this.play.launch(slug);
  }

  stop(slug: string): void {
    this.play.stop(slug);
  }

  // ---- native events ----

  private async bindListeners(): Promise<void> {
    if (this.listenersBound) return;
    this.listenersBound = true;
    try {
      this.unlisteners.push(
        await this.bridge.listen<ProgressEvent>('install-progress', (e) => this.installs.applyProgress(e)),
        await this.bridge.listen<GameExited>('game-exited', (e) => this.play.applyExit(e)),
      );
    } catch {
      // Without events the views still work; progress and exits are then not shown.
      this.listenersBound = false;
    }
  }
}
