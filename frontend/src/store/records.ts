// The install records: loading them (the index, a scan of the install root, or the mobile build's
// packages), adopting folders (scan, locate) and the chosen launcher file of an install.

import type {Bridge} from '../bridge';
import type {Game, InstallRecord, LocateResult, PlatformId} from '../types';
import type {InstallFolders} from './folders';
import {gameKey} from './rules';
import type {RecordEntry, StoreState} from './state';

export class InstallRecords {
  constructor(
    private readonly state: StoreState,
    private readonly bridge: Bridge,
    private readonly folders: InstallFolders,
    // Whether an install runs or waits: a scan must not run beside it.
    private readonly hasInstallWork: () => boolean,
  ) {}

  // Loads the records of the catalog's games; keeps the known ones when none could be read.
  async load(games: readonly Game[]): Promise<void> {
    const records = await this.read(games);
    if (records) this.replace(records);
  }

  // Adopts the installs found below a folder; answers the number of records, 0 on failure. A scan
  // rewrites the state files of the folders it adopts, so it is refused while an install runs or
  // waits (as at start, where the index is read instead).
  async rescanInto(root: string): Promise<number> {
    if (this.hasInstallWork()) throw 'An install is running or waiting. Scan again when it has finished.';
    const prior = await this.indexed();
    let scanned: InstallRecord[];
    try {
      scanned = await this.bridge.invoke<InstallRecord[]>('scan_installs', {root});
    } catch {
      return 0;
    }
    await this.keepLaunchChoices(scanned, prior);
    this.replace(scanned);
    this.state.emit();
    return scanned.length;
  }

  // Adopts an existing folder of the game; the failure goes to the caller.
  async locateExisting(slug: string, folder: string): Promise<LocateResult> {
    const state = this.state;
    const key = state.key(slug);
    state.locating.add(key);
    state.emit();
    try {
      const result = await this.bridge.invoke<LocateResult>('locate_existing', {
        slug,
        platform: state.platform,
        folder,
      });
      state.records.set(key, {installPath: folder, version: result.version});
      return result;
    } finally {
      state.locating.delete(key);
      state.progress.delete(key);
      state.emit();
    }
  }

  async setLaunchExe(slug: string, exe: string|null): Promise<void> {
    const key = this.state.key(slug);
    await this.bridge.invoke('set_launch_exe', {slug, platform: this.state.platform, exe});
    const record = this.state.records.get(key);
    if (record) {
      if (exe) record.launchExe = exe;
      else delete record.launchExe;
      this.state.emit();
    }
  }

  // The record of an install that has just ended.
  async afterInstall(slug: string, platform: PlatformId, folder: string): Promise<RecordEntry> {
    // The engine's own record holds the version it installed; the catalog may have moved on.
    try {
      const records = await this.bridge.invoke<InstallRecord[]>('installed_records');
      const own = records.find((r) => r.slug === slug && (r.platform ?? 'pc') === platform);
      if (own) return {installPath: own.installPath || folder, version: own.version};
    } catch {
      // Fall back to the catalog below.
    }
    const game = platform === this.state.platform ? this.state.catalog.get(slug) : undefined;
    return {installPath: folder, version: game?.version ?? ''};
  }

  // The records the native index holds now, or null when it cannot be read.
  private async indexed(): Promise<InstallRecord[]|null> {
    try {
      return await this.bridge.invoke<InstallRecord[]>('installed_records');
    } catch {
      return null;
    }
  }

  private async read(games: readonly Game[]): Promise<InstallRecord[]|null> {
    if (this.state.device === 'android') {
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
    const prior = await this.indexed();
    // A scan rewrites the state files of the folders it adopts; while an install writes one of
    // them, the index as it stands is the answer.
    if (this.hasInstallWork()) return prior;
    try {
      const scanned = await this.bridge.invoke<InstallRecord[]>('scan_installs', {
        root: this.folders.defaultRoot(),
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

  private replace(list: readonly InstallRecord[]): void {
    const records = new Map<string, RecordEntry>();
    for (const r of list) {
      const entry: RecordEntry = {installPath: r.installPath, version: r.version};
      if (r.launchExe) entry.launchExe = r.launchExe;
      records.set(gameKey(r.slug, r.platform ?? 'pc'), entry);
    }
    this.state.records = records;
  }
}
