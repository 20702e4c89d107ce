// The front end's one state store (`LibraryStore`) and its install queue (`InstallQueue`), with the
// two rules that decide what a game's buttons offer (`gameStatus`, `accessGate`).
//
// Views read games only through the store and repaint when it notifies them. Every action on a game
// goes through a store method, which calls the native command and updates the store. The store
// reaches the native side only through the `Bridge` it is given and keeps the few things that
// outlive a reload in the `KeyValueStore` it is given (the page's local storage), so it runs in
// node's test runner against fakes of both.

import type {Bridge, Unlisten} from './bridge';
import type {Progress} from './text';
import type {Game, GameExited, InstallRecord, LocateResult, PlatformId, ProgressEvent, VerifyReport,} from './types';
import type {GameStatus} from './views/rules/status';

export type {GameStatus};

// What the store knows about one installed game on one platform.
export interface RecordEntry {
  installPath: string;
  version: string;
  launchExe?: string;
}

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
}

// The access fields of one game: what the member's tier allows.
export interface AccessFields {
  onDisk: boolean;
  locked: boolean;
  gatedNewer: boolean;
  updateGated: boolean;
  unlockTier: number;
  latestVersion: string;
}

// The page's local storage, or a fake of it.
export interface KeyValueStore {
  getItem(key: string): string|null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export const INSTALL_DIR_KEY = 'qmx_install_dir';
// Game key -> the exact folder of an install that was queued and has not finished, so that Resume
// and Cancel after a reload act on the folder that was written.
export const INSTALL_FOLDERS_KEY = 'qmx_install_folders';
export const DEFAULT_ROOT_NAME = 'QuillmossGames';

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

function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

// The user's own stop: the native side ends a cancelled install with a text holding "cancel".
export function isCancellation(text: string): boolean {
  return text.toLowerCase().includes('cancel');
}

// Runs installs strictly one after another, in the order they were queued.
export class InstallQueue {
  items: string[] = [];
  active: string|null = null;
  private activeRun: Promise<void>|null = null;
  private again = new Set<string>();

  constructor(private readonly runOne: (key: string) => Promise<void>) {}

  // Appends a key unless it is active or already waiting.
  add(key: string): void {
    if (this.active === key || this.items.includes(key)) return;
    this.items.push(key);
    this.pump();
  }

  // Drops a waiting key; the active one is not affected.
  remove(key: string): void {
    this.items = this.items.filter((k) => k !== key);
    this.again.delete(key);
  }

  // Queues the active key once more when its run has ended (a Resume pressed while the paused
  // install is still stopping).
  addWhenDone(key: string): void {
    if (this.active === key) this.again.add(key);
    else this.add(key);
  }

  isQueued(key: string): boolean {
    return this.items.includes(key);
  }

  queued(): string[] {
    return [...this.items];
  }

  // Resolves once the key's running install has ended (at once when it is not running).
  async finished(key: string): Promise<void> {
    if (this.active === key && this.activeRun) await this.activeRun;
  }

  pump(): void {
    if (this.active !== null) return;
    const key = this.items.shift();
    if (key === undefined) return;
    this.active = key;
    const run = (async () => {
      try {
        await this.runOne(key);
      } catch {
        // runOne keeps its own failures; the queue only needs to go on.
      }
    })();
    this.activeRun = run.then(() => {
      this.active = null;
      this.activeRun = null;
      if (this.again.delete(key)) this.items.push(key);
      this.pump();
    });
  }
}

type Listener = () => void;
type ProgressListener = (slug: string) => void;
// A failed install (not a cancellation): the game's slug, platform, the failure text and whether
// the install was the repair a verify queued.
type FailureListener = (slug: string, platform: PlatformId, text: string, repair: boolean) => void;
// A repair a verify queued has installed every file again.
type RepairListener = (slug: string, platform: PlatformId) => void;

// A storage that forgets everything, for a page whose local storage is unavailable.
const noStorage: KeyValueStore = {
  getItem: () => null,
  setItem: () => {},
  removeItem: () => {},
};

export class LibraryStore {
  platform: PlatformId = 'pc';
  // The platform of the device the launcher runs on (`os_platform`): decides the mobile-only
  // branches, whatever platform's catalog is being browsed.
  device: PlatformId = 'pc';
  // The user's home folder, under which the default install root lives.
  homeDir = '';
  catalog = new Map<string, Game>();
  records = new Map<string, RecordEntry>();
  installing = new Set<string>();
  locating = new Set<string>();
  paused = new Set<string>();
  playing = new Set<string>();
  progress = new Map<string, Progress>();
  errors = new Map<string, string>();
  subs = new Set<Listener>();
  progressSubs = new Set<ProgressListener>();
  failureSubs = new Set<FailureListener>();
  repairSubs = new Set<RepairListener>();
  queue: InstallQueue;
  installTargets = new Map<string, string>();
  listenersBound = false;
  private unlisteners: Unlisten[] = [];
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
    private readonly bridge: Bridge,
    private readonly storage: KeyValueStore = noStorage,
  ) {
    this.queue = new InstallQueue((key) => this.runInstall(key));
  }

  key(slug: string, platform: PlatformId = this.platform): string {
    return gameKey(slug, platform);
  }

  setPlatform(platform: PlatformId): void {
    this.platform = platform;
    this.emit();
  }

  getPlatform(): PlatformId {
    return this.platform;
  }

  installedOn(slug: string, platform: PlatformId): boolean {
    return this.records.has(gameKey(slug, platform));
  }

  // The default install root: the folder chosen in Settings, else "QuillmossGames" in the home
  // folder.
  defaultInstallRoot(): string {
    const chosen = this.read(INSTALL_DIR_KEY);
    if (chosen) return chosen;
    return joinPath(this.homeDir || '/', DEFAULT_ROOT_NAME);
  }

  setInstallTarget(slug: string, folder: string): void {
    this.installTargets.set(this.key(slug), folder);
    this.emit();
  }

  installTargetFor(slug: string): string {
    return this.targetForKey(this.key(slug));
  }

  // The folder an install of this game on the current platform writes (or would write).
  folderFor(slug: string): string {
    return this.folderForKey(this.key(slug));
  }

  subscribe(listener: Listener): () => void {
    this.subs.add(listener);
    return () => this.subs.delete(listener);
  }

  onProgress(listener: ProgressListener): () => void {
    this.progressSubs.add(listener);
    return () => this.progressSubs.delete(listener);
  }

  onInstallFailed(listener: FailureListener): () => void {
    this.failureSubs.add(listener);
    return () => this.failureSubs.delete(listener);
  }

  onRepaired(listener: RepairListener): () => void {
    this.repairSubs.add(listener);
    return () => this.repairSubs.delete(listener);
  }

  emit(): void {
    for (const listener of [...this.subs]) listener();
  }

  emitProgress(slug: string): void {
    for (const listener of [...this.progressSubs]) listener(slug);
  }

  setCatalog(games: readonly Game[]): void {
    this.catalog = new Map();
    for (const game of games) this.catalog.set(game.slug, game);
    this.dropUnlisted();
    this.emit();
  }

  // Loads the catalog and the install records and binds the two event subscriptions once.
  async hydrate(games: readonly Game[]): Promise<void> {
    this.setCatalog(games);
    const records = await this.loadRecords(games);
    if (records) this.replaceRecords(records);
    this.restorePausedMarks();
    this.dropUnlisted();
    try {
      const running = await this.bridge.invoke<string[]>('running_games');
      this.playing = new Set(running);
    } catch {
      // Nothing known is running; "game-exited" keeps the set right from here on.
    }
    await this.bindListeners();
    this.emit();
  }

  get(slug: string): GameView {
    const key = this.key(slug);
    const game = this.catalog.get(slug);
    const record = this.records.get(key);
    const locating = this.locating.has(key);
    let status = gameStatus({
      catalogVersion: game?.version ?? '',
      versionsNewestFirst: game?.versionsNewestFirst ?? [],
      recordVersion: record?.version,
      playing: this.playing.has(key),
      paused: this.paused.has(key),
      installing: this.installing.has(key) || locating,
    });
    if (status === 'not-installed' && this.queue.isQueued(key)) status = 'queued';
    const view: GameView = {status, locating};
    const progress = this.progress.get(key);
    if (progress) view.progress = {...progress};
    if (record) {
      view.installedVersion = record.version;
      view.installPath = record.installPath;
      if (record.launchExe) view.launchExe = record.launchExe;
    }
    const error = this.errors.get(key);
    if (error !== undefined) view.error = error;
    return view;
  }

  // The access fields of a catalog game on the current platform.
  gate(game: Game): AccessFields {
    const view = this.get(game.slug);
    return accessGate(game, view.installedVersion, view.status);
  }

  // Slugs of the current platform that are installing, waiting in the queue or paused, each once.
  activeSlugs(): string[] {
    const slugs: string[] = [];
    const add = (key: string) => {
      const [slug, platform] = splitKey(key);
      if (platform === this.platform && !slugs.includes(slug)) slugs.push(slug);
    };
    for (const key of this.installing) add(key);
    for (const key of this.queue.items) add(key);
    for (const key of this.paused) add(key);
    return slugs;
  }

  // Catalog slugs, in the service's order, with an update the member's tier allows.
  updatable(): string[] {
    const slugs: string[] = [];
    for (const game of this.catalog.values())
      if (game.unlocked && this.get(game.slug).status === 'update-available') slugs.push(game.slug);
    return slugs;
  }

  // Whether an install runs or waits (a logout or a scan must not run beside it).
  hasInstallWork(): boolean {
    return this.queue.active !== null || this.queue.items.length > 0;
  }

  // Starts or resumes an install.
  enqueue(slug: string): void {
    const key = this.key(slug);
    this.act(key);
    this.errors.delete(key);
    this.paused.delete(key);
    if (this.device === 'android') {
      void this.installApkFlow(slug);
      this.emit();
      return;
    }
    if (this.rememberedFolder(key) === undefined) {
      const folder = this.folderForKey(key);
      this.discardFailedUnless(key, folder);
      this.rememberFolder(key, folder);
    }
    // Pressed while the paused or cancelled install is still stopping: run it again once it ended.
    if (this.stopping.has(key)) this.queue.addWhenDone(key);
    else this.queue.add(key);
    this.emit();
  }

  // Runs one install; only the queue calls it.
  async runInstall(key: string): Promise<void> {
    const [slug, platform] = splitKey(key);
    this.installing.add(key);
    this.emit();
    const folder = this.folderForKey(key);
    this.rememberFolder(key, folder);
    try {
      await this.bridge.invoke('install_game', {slug, platform, installDir: folder});
      this.forgetFolder(key);
      this.failedFolders.delete(key);
      this.paused.delete(key);
      this.records.set(key, await this.recordAfterInstall(slug, platform, folder));
      if (this.repairs.delete(key))
        for (const listener of [...this.repairSubs]) listener(slug, platform);
    } catch (e) {
      // A failed install that the member did not pause is no longer an unfinished one to resume
      // after a restart; its folder is known for this page's life only.
      if (!isCancellation(errorText(e)) && !this.paused.has(key)) {
        this.forgetFolder(key);
        this.failedFolders.set(key, folder);
      }
      this.installFailed(key, e);
    } finally {
      this.installing.delete(key);
      this.stopping.delete(key);
      this.progress.delete(key);
      this.emit();
    }
  }

  // The mobile build's install.
  async installApkFlow(slug: string): Promise<void> {
    const key = this.key(slug);
    this.installing.add(key);
    this.emit();
    try {
      await this.bridge.invoke('install_apk', {slug});
    } catch (e) {
      this.installFailed(key, e);
    } finally {
      this.installing.delete(key);
      this.emit();
    }
  }

  // A failed install keeps its text on the game and tells the failure listeners; a cancelled one
  // is no failure.
  private installFailed(key: string, e: unknown): void {
    const text = errorText(e);
    if (isCancellation(text)) return;
    const [slug, platform] = splitKey(key);
    const repair = this.repairs.delete(key);
    this.errors.set(key, text);
    for (const listener of [...this.failureSubs]) listener(slug, platform, text, repair);
  }

  // Adopts an existing folder of the game; the failure goes to the caller.
  async locateExisting(slug: string, folder: string): Promise<LocateResult> {
    const key = this.key(slug);
    this.locating.add(key);
    this.emit();
    try {
      const result = await this.bridge.invoke<LocateResult>('locate_existing', {
        slug,
        platform: this.platform,
        folder,
      });
      this.records.set(key, {installPath: folder, version: result.version});
      return result;
    } finally {
      this.locating.delete(key);
      this.progress.delete(key);
      this.emit();
    }
  }

  // Stops an install and keeps what it fetched, for a later Resume into the same folder.
  pause(slug: string): void {
    const key = this.key(slug);
    if (this.locating.has(key)) return;
    this.act(key);
    this.paused.add(key);
    this.queue.remove(key);
    if (this.queue.active === key) this.stopping.add(key);
    void this.bridge.invoke('cancel_install', {slug, platform: this.platform}).catch(() => {});
    this.emit();
  }

  // Stops an install and discards its partial folder, once nothing writes into it any more. A
  // folder that holds an install marker (an update that was cancelled) is kept by the native side.
  async cancel(slug: string): Promise<void> {
    const key = this.key(slug);
    if (this.locating.has(key)) return;
    const platform = this.platform;
    const folder = this.folderForKey(key);
    const action = this.act(key);
    this.paused.delete(key);
    this.repairs.delete(key);
    this.queue.remove(key);
    if (this.queue.active === key) this.stopping.add(key);
    void this.bridge.invoke('cancel_install', {slug, platform}).catch(() => {});
    this.emit();
    await this.queue.finished(key);
    // Installed, paused or cancelled again while it was stopping: that later action decides what
    // becomes of the folder.
    if (this.actions.get(key) !== action || this.queue.active === key || this.queue.isQueued(key)) return;
    try {
      await this.bridge.invoke('discard_partial', {installDir: folder});
    } catch {
      // What could not be removed stays on disk; there is nothing else to undo.
    }
    this.forgetFolder(key);
    this.failedFolders.delete(key);
    this.emit();
  }

  // Deletes an installed game; refused while it is being installed.
  async uninstall(slug: string): Promise<void> {
    const key = this.key(slug);
    if (this.queue.active === key || this.locating.has(key))
      throw 'This game is being installed. Cancel the install first.';
    this.queue.remove(key);
    this.paused.delete(key);
    await this.bridge.invoke('uninstall_game', {slug, platform: this.platform});
    this.records.delete(key);
    this.forgetFolder(key);
    this.failedFolders.delete(key);
    this.repairs.delete(key);
    this.emit();
  }

  async launch(slug: string): Promise<void> {
    const key = this.key(slug);
    if (this.device === 'android') {
      const pkg = this.catalog.get(slug)?.androidPackage || this.records.get(key)?.installPath;
      if (!pkg) throw "This game isn't installed.";
      await this.bridge.invoke('launch_apk', {package: pkg});
      return;
    }
    let exitedEarly = false;
    const off = this.onExit(key, () => (exitedEarly = true));
    try {
      await this.bridge.invoke('launch_game', {slug, platform: this.platform});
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
    if (running) this.playing.add(key);
    this.emit();
  }

  stop(slug: string): void {
    void this.bridge.invoke('stop_game', {slug, platform: this.platform}).catch(() => {});
  }

  async setLaunchExe(slug: string, exe: string|null): Promise<void> {
    const key = this.key(slug);
    await this.bridge.invoke('set_launch_exe', {slug, platform: this.platform, exe});
    const record = this.records.get(key);
    if (record) {
      if (exe) record.launchExe = exe;
      else delete record.launchExe;
      this.emit();
    }
  }

  // Adopts the installs found below a folder; answers the number of records, 0 on failure. A scan
  // rewrites the state files of the folders it adopts, so it is refused while an install runs or
  // waits (as at start, where the index is read instead).
  async rescanInto(root: string): Promise<number> {
    if (this.hasInstallWork()) throw 'An install is running or waiting. Scan again when it has finished.';
    let prior: InstallRecord[]|null = null;
    try {
      prior = await this.bridge.invoke<InstallRecord[]>('installed_records');
    } catch {
      prior = null;
    }
    let scanned: InstallRecord[];
    try {
      scanned = await this.bridge.invoke<InstallRecord[]>('scan_installs', {root});
    } catch {
      return 0;
    }
    await this.keepLaunchChoices(scanned, prior);
    this.replaceRecords(scanned);
    this.emit();
    return scanned.length;
  }

  // Checks the installed files; a damaged install is queued for repair at once.
  async verify(slug: string): Promise<VerifyReport> {
    const report = await this.bridge.invoke<VerifyReport>('verify_game', {slug, platform: this.platform});
    if (report.missing > 0 || report.mismatched > 0) {
      this.repairs.add(this.key(slug));
      this.enqueue(slug);
    }
    return report;
  }

  // Stops every install that runs or waits and resolves when none writes any more; the folders
  // stay remembered, so each can be resumed after the next sign-in.
  async stopAllInstalls(): Promise<void> {
    for (const key of this.queue.queued()) {
      this.queue.remove(key);
      this.paused.add(key);
    }
    const active = this.queue.active;
    if (active !== null) {
      const [slug, platform] = splitKey(active);
      this.paused.add(active);
      void this.bridge.invoke('cancel_install', {slug, platform}).catch(() => {});
      this.emit();
      await this.queue.finished(active);
    }
    this.emit();
  }

  // ---- internals ----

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
    return this.installing.has(key) || this.queue.active === key || this.queue.isQueued(key) || this.stopping.has(key);
  }

  // Unfinished installs of this platform's games that the catalog no longer lists have no row to
  // resume or cancel them from: they are forgotten (their files stay where they are).
  private dropUnlisted(): void {
    for (const key of new Set([...this.paused, ...Object.keys(this.folders())])) {
      const [slug, platform] = splitKey(key);
      if (platform !== this.platform || this.catalog.has(slug) || this.busy(key)) continue;
      this.paused.delete(key);
      this.forgetFolder(key);
    }
  }

  private targetForKey(key: string): string {
    return this.installTargets.get(key) ?? this.defaultInstallRoot();
  }

  private folderForKey(key: string): string {
    const remembered = this.rememberedFolder(key);
    if (remembered !== undefined) return remembered;
    const [slug, platform] = splitKey(key);
    return installFolder(this.records.get(key)?.installPath, this.targetForKey(key), slug, platform);
  }

  private read(key: string): string|null {
    try {
      return this.storage.getItem(key);
    } catch {
      return null;
    }
  }

  private folders(): Record<string, string> {
    try {
      const parsed: unknown = JSON.parse(this.read(INSTALL_FOLDERS_KEY) ?? '{}');
      if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) {
        const out: Record<string, string> = {};
        for (const [k, v] of Object.entries(parsed))
          if (typeof v === 'string' && v) out[k] = v;
        return out;
      }
    } catch {
      // A damaged entry remembers nothing.
    }
    return {};
  }

  private writeFolders(folders: Record<string, string>): void {
    try {
      if (Object.keys(folders).length === 0) this.storage.removeItem(INSTALL_FOLDERS_KEY);
      else this.storage.setItem(INSTALL_FOLDERS_KEY, JSON.stringify(folders));
    } catch {
      // Without storage the folder is remembered for this page's life only (in the records).
    }
  }

  rememberedFolder(key: string): string|undefined {
    return this.folders()[key];
  }

  private rememberFolder(key: string, folder: string): void {
    const folders = this.folders();
    if (folders[key] === folder) return;
    folders[key] = folder;
    this.writeFolders(folders);
  }

  private forgetFolder(key: string): void {
    const folders = this.folders();
    if (!(key in folders)) return;
    delete folders[key];
    this.writeFolders(folders);
  }

  // Installs that were left unfinished by an earlier page read as paused, ready for Resume or
  // Cancel on the folder they wrote.
  private restorePausedMarks(): void {
    if (this.pausedRestored) return;
    this.pausedRestored = true;
    for (const key of Object.keys(this.folders()))
      if (!this.installing.has(key) && this.queue.active !== key && !this.queue.isQueued(key)) this.paused.add(key);
  }

  private async recordAfterInstall(slug: string, platform: PlatformId, folder: string): Promise<RecordEntry> {
    // The engine's own record holds the version it installed; the catalog may have moved on.
    try {
      const records = await this.bridge.invoke<InstallRecord[]>('installed_records');
      const own = records.find((r) => r.slug === slug && (r.platform ?? 'pc') === platform);
      if (own) return {installPath: own.installPath || folder, version: own.version};
    } catch {
      // Fall back to the catalog below.
    }
    const game = platform === this.platform ? this.catalog.get(slug) : undefined;
    return {installPath: folder, version: game?.version ?? ''};
  }

  private async loadRecords(games: readonly Game[]): Promise<InstallRecord[]|null> {
    if (this.device === 'android') {
      const items = games.map((g) => ({
                                slug: g.slug,
                                package: g.androidPackage || '',
                                version: g.version,
                                currentVersionName: g.androidVersionName || g.version,
                              }));
      try {
        return await this.bridge.invoke<InstallRecord[]>('installed_apks', {items});
      } catch {
        return null;
      }
    }
    let prior: InstallRecord[]|null = null;
    try {
      prior = await this.bridge.invoke<InstallRecord[]>('installed_records');
    } catch {
      prior = null;
    }
    // A scan rewrites the state files of the folders it adopts; while an install writes one of
    // them, the index as it stands is the answer.
    if (this.hasInstallWork()) return prior;
    try {
      const scanned = await this.bridge.invoke<InstallRecord[]>('scan_installs', {
        root: this.defaultInstallRoot(),
      });
      await this.keepLaunchChoices(scanned, prior);
      return scanned;
    } catch {
      return prior;
    }
  }

  // Adopting a folder clears its chosen launcher file on the native side; set it again where the
  // folder is the one it was chosen for.
  private async keepLaunchChoices(scanned: InstallRecord[], prior: InstallRecord[]|null): Promise<void> {
    if (!prior) return;
    for (const record of scanned) {
      if (record.launchExe) continue;
      const before = prior.find(
        (p) => p.slug === record.slug && (p.platform ?? 'pc') === (record.platform ?? 'pc') &&
          p.installPath === record.installPath && p.launchExe,
      );
      if (!before?.launchExe) continue;
      try {
        await this.bridge.invoke('set_launch_exe', {
          slug: record.slug,
          platform: record.platform ?? 'pc',
          exe: before.launchExe,
        });
        record.launchExe = before.launchExe;
      } catch {
        // The file is no longer a launch target of that folder: the first target is used.
      }
    }
  }

  private replaceRecords(list: readonly InstallRecord[]): void {
    const records = new Map<string, RecordEntry>();
    for (const r of list) {
      const entry: RecordEntry = {installPath: r.installPath, version: r.version};
      if (r.launchExe) entry.launchExe = r.launchExe;
      records.set(gameKey(r.slug, r.platform ?? 'pc'), entry);
    }
    this.records = records;
  }

  private exitWatchers = new Map<string, Set<() => void>>();

  private onExit(key: string, watcher: () => void): () => void {
    let set = this.exitWatchers.get(key);
    if (!set) this.exitWatchers.set(key, (set = new Set()));
    set.add(watcher);
    return () => set?.delete(watcher);
  }

  private async bindListeners(): Promise<void> {
    if (this.listenersBound) return;
    this.listenersBound = true;
    try {
      this.unlisteners.push(
        await this.bridge.listen<ProgressEvent>('install-progress', (e) => this.applyProgress(e)),
        await this.bridge.listen<GameExited>('game-exited', (e) => this.applyExit(e)),
      );
    } catch {
      // Without events the views still work; progress and exits are then not shown.
      this.listenersBound = false;
    }
  }

  private applyProgress(e: ProgressEvent): void {
    const key = gameKey(e.slug, e.platform);
    if (!this.installing.has(key) && !this.locating.has(key)) return;
    this.progress.set(key, {done: e.done, total: e.total});
    // A pause or cancel that reached the native side before the install had registered its stop
    // flag was lost: ask again while the stopped install still reports.
    if ((this.paused.has(key) || this.stopping.has(key)) && this.installing.has(key))
      void this.bridge.invoke('cancel_install', {slug: e.slug, platform: e.platform}).catch(() => {});
    if (e.platform === this.platform) this.emitProgress(e.slug);
  }

  private applyExit(e: GameExited): void {
    const key = gameKey(e.slug, e.platform);
    for (const watcher of this.exitWatchers.get(key) ?? []) watcher();
    this.playing.delete(key);
    this.emit();
  }
}
