// What the store tells the member on its own, whatever view is open: a failed install and the end
// of a repair that a verify queued.

import {showMessage} from '../modal';
import type {LibraryStore} from '../store';
import type {PlatformId} from '../types';
import {showInstallFailure} from '../views/failure';

export function showStoreNotices(store: LibraryStore): void {
  const titleOf = (slug: string, platform: PlatformId) =>
    (platform === store.getPlatform() ? store.catalog.get(slug)?.title : undefined) ?? slug;
  store.onInstallFailed((slug, platform, text, repair) => { showInstallFailure(titleOf(slug, platform), text, repair); });
  // Verify said "repairing…"; the member learns here that the repair has ended.
  store.onRepaired((slug, platform) => {
    showMessage(`Repaired ${titleOf(slug, platform)}`, 'Every missing or damaged file has been downloaded again.');
  });
}
