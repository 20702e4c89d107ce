// The game page's derived texts: what its main button says, its tag line, and the messages of
// locate, verify and uninstall (its upcoming release is `upcomingFor` of the home rules).

import type {GameStatus} from '../../store/rules';

export interface DetailGame {
  version: string;
  platform: string;
  distribution: string;
  olderRelease: boolean;
  pending: {version: string}|null;
}

// A single-file download, or an install of another platform than the device's, is shown in the
// file manager instead of started; the mobile build always starts its games.
export function revealInsteadOfPlay(platform: string, osFamily: string, distribution: string): boolean {
  if (platform === 'android') return false;
  return distribution === 'file' || platform !== osFamily;
}

export function primaryLabel(
  status: GameStatus,
  locked: boolean,
  reveal: boolean,
  unlockTierLabel: string,
  version: string,
): string {
  if (locked) return `⬆ Upgrade to ${unlockTierLabel}`;
  switch (status) {
    case 'playing':
      return '■ Stop';
    case 'downloading':
      return 'Installing…';
    case 'queued':
      return 'Queued';
    case 'installed':
    case 'update-available':
      return reveal ? '📂 Reveal in folder' : '▶ Play';
    case 'paused':
      return '▶ Resume';
    default:
      return `⬇ Install v${version}`;
  }
}

export type AtLeast = (a: string, b: string) => boolean;

// A pending build the installed version has not reached yet.
export function pendingAhead(game: DetailGame, installed: string, isAtLeast: AtLeast): boolean {
  return game.pending !== null && !isAtLeast(installed, game.pending.version);
}

// The catalog offers an older build, unless the installed copy already has the pending one.
export function olderBuild(game: DetailGame, installed: string, isAtLeast: AtLeast): boolean {
  if (!game.olderRelease) return false;
  return !(game.pending !== null && isAtLeast(installed, game.pending.version));
}

export function tagline(
  game: DetailGame,
  status: GameStatus,
  installed: string,
  updateGated: boolean,
  unlockTierLabel: string,
  older: boolean,
): string {
  let text: string;
  if (status === 'update-available') {
    text = installed ? `Installed v${installed}` : 'Installed copy';
    text += updateGated ? ` · v${game.version} needs ${unlockTierLabel} tier` : ` · v${game.version} available`;
  } else {
    text = status === 'installed' ? `v${installed || game.version} installed` : `v${game.version}`;
    if (older) text += ' · older release';
  }
  return `${text} · ${game.platform.toUpperCase()}`;
}

// What Locate says it adopted; a game that is only shown in its folder on this device (another
// platform's build, a single-file download) is not said to be playable.
export function locateMessage(result: {version: string; files: number}, installedVersion: string, reveal: boolean): string {
  const version = result.version || installedVersion;
  const next = reveal ? 'Reveal in folder shows its files.' : 'You can play it now.';
  return `Added ${result.files} files${version ? ` (v${version})` : ''}. ${next}`;
}

export function verifyMessage(report: {missing: number; mismatched: number}): string {
  if (report.missing > 0 || report.mismatched > 0) {
    return `${report.missing} missing, ${report.mismatched} corrupted — repairing…`;
  }
  return 'All files OK.';
}

// The uninstall question says what goes and what stays: the game's own files go, and what the
// game or the member made in its folder (saves, notes, anything added later) stays. After "Locate
// existing files" the recorded folder can be any folder the member picked, so it is named.
export function uninstallQuestion(installPath: string): string {
  const kept = 'Files that the game or you made there, such as saves, stay.';
  if (!installPath) return `This permanently deletes the downloaded game files from your disk. ${kept}`;
  return `This permanently deletes the downloaded game files in ${installPath}. ${kept}`;
}
