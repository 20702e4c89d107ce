// From the moment the page loads until the shell shows Home: the boot loader, the boot sequence,
// and the flows that reload the member and catalog (Refresh), switch the catalog to another
// platform (`selectPlatform`) and end the signed-in state (logout). Every change of the signed-in
// state reloads the page, which runs the boot sequence again.

import picture from './assets/quillmoss.png';
import {homeDir, invoke, nativeBridge, openUrl} from './bridge';
import {confirmModal, showMessage} from './modal';
import {
  buildShell,
  ViewScope,
  type AppShell,
  type PageState,
  type ViewEnv,
  type ViewId,
} from './shell';
import {pairingScreen} from './signin';
import {LibraryStore} from './store';
import {escapeHtml, membershipLink, platformName} from './text';
import type {CalendarEntry, Game, Me, PlatformId} from './types';
import {autoUpdateOn, updateCheck} from './update';
import {showBrowse} from './views/browse';
import {showCalendar} from './views/calendar';
import {showDetail} from './views/detail';
import {showDownloads} from './views/downloads';
import {showInstallFailure} from './views/failure';
import {showHome} from './views/home';
import {showLibrary} from './views/library';
import {showSettings} from './views/settings';
import {showUpdates} from './views/updates';

export const BOOT_HINT_MS = 12_000;

function errorText(e: unknown): string {
  return typeof e === 'string' ? e : e instanceof Error ? e.message : String(e);
}

// A sign-in the service no longer accepts.
export function isUnauthorized(text: string): boolean {
  return text.includes('401') || text.toLowerCase().includes('unauthorized');
}

function localStore(): Storage|undefined {
  try {
    return window.localStorage;
  } catch {
    return undefined;
  }
}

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

function reload(): void {
  window.location.reload();
}

export function showBootLoader(root: HTMLElement): void {
  root.innerHTML = `<main class="boot"><div class="boot-glow"><img class="boot-logo" src="${
    picture}" alt="Quillmoss"></div><p class="boot-line">Loading your library…</p><p class="boot-hint" id="boot-hint"></p></main>`;
}

function showError(root: HTMLElement, text: string): void {
  root.innerHTML = `<main class="boot-error"><p class="error-line">${escapeHtml(text)}</p></main>`;
}

// The member, the catalog and the calendar, asked for at once; the calendar never fails the load.
async function loadAll(platform: PlatformId): Promise<{me: Me; games: Game[]; calendar: CalendarEntry[]}> {
  const [me, games, calendar] = await Promise.all([
    invoke<Me>('get_me'),
    invoke<Game[]>('get_library', {platform}),
    invoke<CalendarEntry[]>('get_calendar').catch(() => [] as CalendarEntry[]),
  ]);
  return {me, games, calendar};
}

class App {
  page!: PageState;
  shell!: AppShell;
  scope = new ViewScope();
  platformCache = new Map<PlatformId, Game[]>();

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
      logout: () => void this.logout(),
    };
  }

  async boot(): Promise<void> {
    showBootLoader(this.root);
    setTimeout(() => {
      const hint = document.getElementById('boot-hint');
      if (hint)
        hint.textContent = "Still working — if this doesn't clear, check your connection or restart the launcher.";
    }, BOOT_HINT_MS);

    if (!(await invoke<boolean>('restore_session'))) {
      pairingScreen(this.root, reload);
      return;
    }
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
    if (autoUpdateOn(localStore() ?? {getItem: () => null})) void updateCheck(true);

    let loaded: Awaited<ReturnType<typeof loadAll>>;
    try {
      loaded = await loadAll(store.getPlatform());
    } catch (e) {
      const text = errorText(e);
      if (isUnauthorized(text)) {
        await invoke('logout').catch(() => {});
        reload();
        return;
      }
      showError(this.root, `Failed to load library: ${text}`);
      return;
    }
    this.page = {me: loaded.me, games: loaded.games, calendar: loaded.calendar, osFamily, currentView: 'home'};
    await store.hydrate(loaded.games);
    this.platformCache.set(store.getPlatform(), loaded.games);

    this.shell = buildShell(this.root, loaded.me, {
      onNavigate: (view) => this.navigate(view),
      onRefresh: () => void this.refresh(),
      onLogout: () => void this.logout(),
      onUpgrade: () => this.upgrade(),
    });
    this.updateLockedHint();
    store.subscribe(() => this.updateBadges());
    const titleOf = (slug: string, platform: PlatformId) =>
      (platform === store.getPlatform() ? store.catalog.get(slug)?.title : undefined) ?? slug;
    store.onInstallFailed(
      (slug, platform, text, repair) => { showInstallFailure(titleOf(slug, platform), text, repair); }
    );
    // Verify said "repairing…"; the member learns here that the repair has ended.
    store.onRepaired((slug, platform) => {
      showMessage(`Repaired ${titleOf(slug, platform)}`, 'Every missing or damaged file has been downloaded again.');
    });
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
    this.shell.setDownloads(store.activeSlugs().length);
  }

  updateLockedHint(): void {
    this.shell.setLockedHint(this.page.games.filter((g) => !g.unlocked).length);
  }

  upgrade(): void {
    void openUrl(membershipLink(this.page.me.source)).catch(() => {});
  }

  async selectPlatform(platform: PlatformId): Promise<Game[]> {
    if (platform === store.getPlatform()) return this.page.games;
    let games = this.platformCache.get(platform);
    if (!games) {
      try {
        games = await invoke<Game[]>('get_library', {platform});
      } catch (e) {
        // The old platform stays, and nothing is cached for the one that failed.
        showMessage(`Couldn't load the ${platformName(platform)} catalog`, errorText(e));
        return this.page.games;
      }
      this.platformCache.set(platform, games);
    }
    store.setPlatform(platform);
    this.page.games = games;
    store.setCatalog(games);
    this.updateLockedHint();
    this.updateBadges();
    return games;
  }

  async refresh(): Promise<void> {
    try {
      const loaded = await loadAll(store.getPlatform());
      this.page.me = loaded.me;
      this.page.games = loaded.games;
      this.page.calendar = loaded.calendar;
      this.platformCache.clear();
      this.platformCache.set(store.getPlatform(), loaded.games);
      await store.hydrate(loaded.games);
      this.shell.setTier(loaded.me);
      this.updateLockedHint();
    } catch (e) {
      // A failed refresh changes nothing, but says so: silence would read as "nothing new".
      showMessage('Refresh failed', errorText(e));
    }
    this.navigate(this.page.currentView);
    this.updateBadges();
  }

  // Logging out while an install runs or waits would leave it writing: ask, stop it, wait for it
  // to end, then log out.
  async logout(): Promise<void> {
    if (store.hasInstallWork()) {
      const ok = await confirmModal(
        'Log out?',
        'An install is running or waiting. Logging out stops it; you can resume it after signing in again.',
        'Log out',
        true,
      );
      if (!ok) return;
      await store.stopAllInstalls();
    }
    try {
      await invoke('logout');
    } catch (e) {
      showMessage('Logout failed', errorText(e));
      return;
    }
    reload();
  }
}

export async function bootSequence(root: HTMLElement): Promise<void> {
  const app = new App(root);
  try {
    await app.boot();
  } catch (e) {
    showError(root, `Boot error: ${errorText(e)}`);
  }
}
