// The records the front end receives from the native commands, by the keys it reads.

export type PlatformId = 'pc'|'mac'|'android'|string;

export interface StoreLink {
  name: string;
  url: string;
}

export interface PendingVersion {
  version: string;
  unlockTier: number;
  unlocksAt: number|null;
}

// One catalog entry (`get_library`).
export interface Game {
  slug: string;
  title: string;
  requiredTier: number;
  version: string;
  distribution: string;
  unlocked: boolean;
  platform: PlatformId;
  platforms: Record<string, boolean>;
  androidPackage: string;
  androidVersionName: string;
  completed: boolean;
  isNtr: boolean;
  ntrLevel: number;
  displayOrder: number;
  updatedAt: string;
  description: string;
  cover: string;
  banner: string;
  screenshots: string[];
  changelog: string;
  patchNotes: string;
  storeLinks: StoreLink[];
  pending: PendingVersion|null;
  olderRelease: boolean;
  versionsNewestFirst: string[];
  releaseDate: number|null;
}

// The signed-in member (`get_me`).
export interface Me {
  userId: number;
  name: string;
  tier: number;
  source: string;
}

// One planned or past release (`get_calendar`).
export interface CalendarEntry {
  date: string;
  gameSlug: string;
  title: string;
  version: string;
  coverUrl: string;
  tier: number;
  isForecast: boolean;
  secondsUntil: number;
}

// One entry of the install index (`installed_records`, `scan_installs`).
export interface InstallRecord {
  slug: string;
  installPath: string;
  version: string;
  platform: PlatformId;
  launchExe?: string|null;
}

// Payload of "install-progress".
export interface ProgressEvent {
  slug: string;
  platform: PlatformId;
  done: number;
  total: number;
  label: string;
}

// Payload of "game-exited".
export interface GameExited {
  slug: string;
  platform: PlatformId;
}

export interface LocateResult {
  version: string;
  files: number;
}

export interface VerifyReport {
  missing: number;
  mismatched: number;
}

export interface LaunchTarget {
  exe: string;
  arch: string;
  label: string;
}

// The answer of `check_update`.
export interface UpdateInfo {
  updateAvailable: boolean;
  version: string;
  notes: string;
  mode: string;
  downloadUrl: string;
}
