// What the store tells the member on its own, whatever view is open: a failed install and the end
// of a repair that a verify queued.

import {closeTagged, showMessage} from '../modal';
import type {LibraryStore} from '../store';
import type {PlatformId} from '../types';
import {repairTag, showInstallFailure} from '../views/failure';

export function showStoreNotices(store: LibraryStore): void {
  const titleOf = (slug: string, platform: PlatformId) => store.gameOn(slug, platform)?.title ?? slug;
  // Verify said "repairing…": that dialog closes when the repair has ended, either way.
  store.onInstallFailed((slug, platform, text, repair) => {
    if (repair) closeTagged(repairTag(slug, platform));
    showInstallFailure(titleOf(slug, platform), text, repair);
  });
  store.onRepaired((slug, platform) => {
    closeTagged(repairTag(slug, platform));
    showMessage(`Repaired ${titleOf(slug, platform)}`, 'Every missing or damaged file has been downloaded again.');
  });
}
