// From the moment the page loads until the shell shows Home: the boot sequence and the app that
// runs the shell's views after it. Its concerns each have a module in boot/: the loader and error
// screens (screens.ts), the signed-in state's start and end (gate.ts), what the device sets up at
// start with the silent update check (device.ts), loading the member and the catalogs for start,
// Refresh and a platform switch (catalog.ts), and the store's own messages (notices.ts).

import {nativeBridge, openUrl} from './bridge';
import {Catalogs, loadAll, type Loaded} from './boot/catalog';
import {checkForUpdateAtStart, localStore, prepareDevice} from './boot/device';
import {isUnauthorized, logout, signedIn, signInAgain} from './boot/gate';
import {showStoreNotices} from './boot/notices';
import {showBootError, showBootLoader} from './boot/screens';
import {errorText} from './error-text';
import {
  buildShell,
  ViewScope,
  type AppShell,
  type PageState,
  type ViewEnv,
  type ViewId,
} from './shell';
import {LibraryStore} from './store';
import {membershipLink} from './text';
import type {Game, PlatformId} from './types';
import {showBrowse} from './views/browse';
import {showCalendar} from './views/calendar';
import {showDetail} from './views/detail';
import {showDownloads} from './views/downloads';
import {showHome} from './views/home';
import {showLibrary} from './views/library';
import {showSettings} from './views/settings';
import {showUpdates} from './views/updates';

// The page's one store.
export const store = new LibraryStore(nativeBridge, localStore());

const VIEWS: Record<ViewId, (env: ViewEnv) => void> = {
  home: showHome,
  library: showLibrary,
  browse: showBrowse,
  calendar: showCalendar,
  updates: showUpdates,
  downloads: showDownloads,
  settings: showSettings,
};

class App {
  page!: PageState;
  shell!: AppShell;
  scope = new ViewScope();
  catalogs = new Catalogs(store);

  constructor(private readonly root: HTMLElement) {}

  env(): ViewEnv {
    return {
      main: this.shell.main,
      scope: this.scope,
      store,
      page: this.page,
      selectPlatform: (platform) => this.selectPlatform(platform),
      navigate: (view) => this.navigate(view),
      openDetail: (game, from) => this.openDetail(game, from),
      setActive: (view) => this.shell.setActive(view),
      upgrade: () => this.upgrade(),
      logout: () => void logout(store),
    };
  }

  async boot(): Promise<void> {
    showBootLoader(this.root);
    if (!(await signedIn(this.root))) return;
    const osFamily = await prepareDevice(store);
    checkForUpdateAtStart();

    let loaded: Loaded;
    try {
      loaded = await loadAll(store.getPlatform());
    } catch (e) {
      const text = errorText(e);
      if (isUnauthorized(text)) return signInAgain();
      showBootError(this.root, `Failed to load library: ${text}`);
      return;
    }
    this.page = {me: loaded.me, games: loaded.games, calendar: loaded.calendar, osFamily, currentView: 'home'};
    await this.catalogs.start(loaded);
    // A paused install of another platform than the first catalog's is listed in Downloads
    // once that platform's catalog is here.
    void this.catalogs.loadForInstalls();

    this.shell = buildShell(this.root, loaded.me, {
      onNavigate: (view) => this.navigate(view),
      onRefresh: () => void this.refresh(),
      onLogout: () => void logout(store),
      onUpgrade: () => this.upgrade(),
    });
    this.updateLockedHint();
    store.subscribe(() => this.updateBadges());
    showStoreNotices(store);
    // Installs of the mobile build happen outside the launcher: look again on every return.
    document.addEventListener('visibilitychange', () => {
      if (document.visibilityState === 'visible' && store.device === 'android') void store.hydrate(this.page.games);
    });
    this.navigate('home');
    this.updateBadges();
  }

  navigate(view: ViewId): void {
    const id: ViewId = view in VIEWS ? view : 'home';
    this.page.currentView = id;
    this.scope.end();
    VIEWS[id](this.env());
    this.shell.setActive(id);
  }

  openDetail(game: Game, from: ViewId): void {
    this.scope.end();
    this.shell.setActive('');
    showDetail(this.env(), game, from);
  }

  updateBadges(): void {
    this.shell.setUpdates(store.updatable().length);
    this.shell.setDownloads(store.activeInstalls().length);
  }

  updateLockedHint(): void {
    this.shell.setLockedHint(this.page.games.filter((g) => !g.unlocked).length);
  }

  upgrade(): void {
    void openUrl(membershipLink(this.page.me.source)).catch(() => {});
  }

  async selectPlatform(platform: PlatformId): Promise<Game[]> {
    const before = store.getPlatform();
    const games = await this.catalogs.select(this.page, platform);
    if (store.getPlatform() !== before) {
      this.updateLockedHint();
      this.updateBadges();
    }
    return games;
  }

  async refresh(): Promise<void> {
    const me = await this.catalogs.refresh(this.page);
    if (me) {
      this.shell.setTier(me);
      this.updateLockedHint();
      void this.catalogs.loadForInstalls();
    }
    this.navigate(this.page.currentView);
    this.updateBadges();
  }
}

export async function bootSequence(root: HTMLElement): Promise<void> {
  const app = new App(root);
  try {
    await app.boot();
  } catch (e) {
    showBootError(root, `Boot error: ${errorText(e)}`);
  }
}
