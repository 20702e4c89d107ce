// The member, the catalog and the calendar: loaded at start and on Refresh, and the catalog of each
// platform the member switches to, kept for the page's life so that switching back costs nothing.

import {invoke} from '../bridge';
import {errorText} from '../error-text';
import {showMessage} from '../modal';
import type {PageState} from '../shell';
import type {LibraryStore} from '../store';
import {platformName} from '../text';
import type {CalendarEntry, Game, Me, PlatformId} from '../types';

export interface Loaded {
  me: Me;
  games: Game[];
  calendar: CalendarEntry[];
}

// The member, the catalog and the calendar, asked for at once; the calendar never fails the load.
export async function loadAll(platform: PlatformId): Promise<Loaded> {
  const [me, games, calendar] = await Promise.all([
    invoke<Me>('get_me'),
    invoke<Game[]>('get_library', {platform}),
    invoke<CalendarEntry[]>('get_calendar').catch(() => [] as CalendarEntry[]),
  ]);
  return {me, games, calendar};
}

export class Catalogs {
  private cache = new Map<PlatformId, Game[]>();

  constructor(private readonly store: LibraryStore) {}

  // Takes what the first load brought into the store.
  async start(loaded: Loaded): Promise<void> {
    await this.store.hydrate(loaded.games);
    this.cache.set(this.store.getPlatform(), loaded.games);
  }

  // Switches the store to a platform's catalog; a catalog that cannot be loaded says so and keeps
  // the page on the old platform.
  async select(page: PageState, platform: PlatformId): Promise<Game[]> {
    const store = this.store;
    if (platform === store.getPlatform()) return page.games;
    let games = this.cache.get(platform);
    if (!games) {
      try {
        games = await invoke<Game[]>('get_library', {platform});
      } catch (e) {
        // The old platform stays, and nothing is cached for the one that failed.
        showMessage(`Couldn't load the ${platformName(platform)} catalog`, errorText(e));
        return page.games;
      }
      this.cache.set(platform, games);
    }
    store.setPlatform(platform);
    page.games = games;
    store.setCatalog(games);
    return games;
  }

  // Loads the catalogs of the platforms whose installs run, wait or are paused but which the page
  // has not loaded (a paused install of another platform after a restart), for their Downloads
  // rows. A catalog that cannot be loaded leaves its installs unlisted until a later load.
  async loadForInstalls(): Promise<void> {
    for (const platform of this.store.catalogsMissing()) {
      try {
        const games = await invoke<Game[]>('get_library', {platform});
        this.cache.set(platform, games);
        this.store.addCatalog(platform, games);
      } catch {
        // Nothing to tell: the platform's catalog is asked for again on a switch or a refresh.
      }
    }
  }

  // Loads everything again; answers the new member, or null when the refresh failed (it says so:
  // silence would read as "nothing new") and changed nothing.
  async refresh(page: PageState): Promise<Me|null> {
    const store = this.store;
    try {
      const loaded = await loadAll(store.getPlatform());
      page.me = loaded.me;
      page.games = loaded.games;
      page.calendar = loaded.calendar;
      this.cache.clear();
      this.cache.set(store.getPlatform(), loaded.games);
      await store.hydrate(loaded.games);
      return loaded.me;
    } catch (e) {
      showMessage('Refresh failed', errorText(e));
      return null;
    }
  }
}
