// Where installs go: the install root, the folder the member chose for one game, and the exact
// folders of installs that were queued and have not finished. Those are kept in the page's local
// storage, so that Resume and Cancel after a reload act on the folder that was written.

import type {Progress} from '../text';
import {installFolder, joinPath, splitKey} from './rules';
import type {StoreState} from './state';

// The page's local storage, or a fake of it.
export interface KeyValueStore {
  getItem(key: string): string|null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export const INSTALL_DIR_KEY = 'qmx_install_dir';
// Game key -> the exact folder of an install that was queued and has not finished.
export const INSTALL_FOLDERS_KEY = 'qmx_install_folders';
// Game key -> how far a paused install had come ({done, total} in bytes), for its Downloads row.
export const INSTALL_DONE_KEY = 'qmx_install_done';
export const DEFAULT_ROOT_NAME = 'QuillmossGames';

// A storage that forgets everything, for a page whose local storage is unavailable.
export const noStorage: KeyValueStore = {
  getItem: () => null,
  setItem: () => {},
  removeItem: () => {},
};

export class InstallFolders {
  private readonly targets = new Map<string, string>();

  constructor(
    private readonly state: StoreState,
    private readonly storage: KeyValueStore,
  ) {}

  // The default install root: the folder chosen in Settings, else "QuillmossGames" in the home
  // folder.
  defaultRoot(): string {
    const chosen = this.read(INSTALL_DIR_KEY);
    if (chosen) return chosen;
    return joinPath(this.state.homeDir || '/', DEFAULT_ROOT_NAME);
  }

  setTarget(key: string, folder: string): void {
    this.targets.set(key, folder);
  }

  targetFor(key: string): string {
    return this.targets.get(key) ?? this.defaultRoot();
  }

  // The folder an install of the key writes (or would write).
  folderFor(key: string): string {
    const remembered = this.remembered(key);
    if (remembered !== undefined) return remembered;
    const [slug, platform] = splitKey(key);
    return installFolder(this.state.records.get(key)?.installPath, this.targetFor(key), slug, platform);
  }

  // Keys of the installs that were queued and have not finished.
  unfinished(): string[] {
    return Object.keys(this.all());
  }

  remembered(key: string): string|undefined {
    return this.all()[key];
  }

  remember(key: string, folder: string): void {
    const folders = this.all();
    if (folders[key] === folder) return;
    folders[key] = folder;
    this.write(folders);
  }

  forget(key: string): void {
    this.forgetDone(key);
    const folders = this.all();
    if (!(key in folders)) return;
    delete folders[key];
    this.write(folders);
  }

  // How far the paused install of the key had come, when that was noted.
  done(key: string): Progress|undefined {
    const entry = this.allDone()[key];
    return entry ? {...entry} : undefined;
  }

  rememberDone(key: string, progress: Progress): void {
    const all = this.allDone();
    all[key] = {done: progress.done, total: progress.total};
    this.writeObject(INSTALL_DONE_KEY, all);
  }

  forgetDone(key: string): void {
    const all = this.allDone();
    if (!(key in all)) return;
    delete all[key];
    this.writeObject(INSTALL_DONE_KEY, all);
  }

  private read(key: string): string|null {
    try {
      return this.storage.getItem(key);
    } catch {
      return null;
    }
  }

  private all(): Record<string, string> {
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

  private allDone(): Record<string, Progress> {
    const out: Record<string, Progress> = {};
    try {
      const parsed: unknown = JSON.parse(this.read(INSTALL_DONE_KEY) ?? '{}');
      if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) return out;
      for (const [k, v] of Object.entries(parsed as Record<string, unknown>)) {
        const {done, total} = (v ?? {}) as {
          done?: unknown;
          total?: unknown
        };
        if (typeof done === 'number' && typeof total === 'number' && done >= 0 && total >= 0) out[k] = {done, total};
      }
    } catch {
      // A damaged entry remembers nothing.
    }
    return out;
  }

  private write(folders: Record<string, string>): void {
    this.writeObject(INSTALL_FOLDERS_KEY, folders);
  }

  private writeObject(name: string, value: object): void {
    try {
      if (Object.keys(value).length === 0) this.storage.removeItem(name);
      else this.storage.setItem(name, JSON.stringify(value));
    } catch {
      // Without storage the entry is remembered for this page's life only.
    }
  }
}
