// What the launcher learns of its device at start (its platform and the home folder), and what it
// starts in the background: clearing the mobile build's package cache and the silent update check.

import {homeDir, invoke} from '../bridge';
import type {LibraryStore} from '../store';
import type {PlatformId} from '../types';
import {autoUpdateOn, updateCheck} from '../update';

// The page's local storage; undefined where the page may not use it.
export function localStore(): Storage|undefined {
  try {
    return window.localStorage;
  } catch {
    return undefined;
  }
}

// Sets the store's device, platform and home folder; answers the device's platform.
export async function prepareDevice(store: LibraryStore): Promise<PlatformId> {
  let osFamily: PlatformId = 'pc';
  try {
    osFamily = await invoke<PlatformId>('os_platform');
  } catch {
    osFamily = 'pc';
  }
  store.device = osFamily;
  store.setPlatform(osFamily);
  store.homeDir = await homeDir();
  if (osFamily === 'android') void invoke('clear_apk_cache').catch(() => {});
  return osFamily;
}

// The silent update check at start, when the member has left automatic checks on.
export function checkForUpdateAtStart(): void {
  if (autoUpdateOn(localStore() ?? {getItem: () => null})) void updateCheck(true);
}
