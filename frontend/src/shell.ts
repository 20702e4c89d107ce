// The app shell: sidebar (top bar and bottom tab bar on narrow windows), navigation, the main
// area, the lifetime of a view (`ViewScope`), and the contract the views are written against
// (`ViewEnv`). A view takes each shared piece from the module that defines it: the card from
// card.ts, texts from text.ts, modals from modal.ts, pictures from pictures.ts.
//
// A view is a function `(env: ViewEnv) => void` that renders into `env.main`, adds its store
// subscriptions and timers to `env.scope`, and checks `env.scope.isCurrent(generation)` after
// every await before it touches the page again. The pieces, in short:
//   - `env.store` (`LibraryStore`): `get(slug)` answers the `GameView` (status, progress,
//     installedVersion, installPath, launchExe, error, locating), `gate(game)` the access fields;
//     actions `enqueue`, `pause`, `cancel`, `launch`, `stop`, `uninstall`, `verify`,
//     `locateExisting`, `setLaunchExe`, `rescanInto`, `setInstallTarget`, `installTargetFor`,
//     `folderFor`, `defaultInstallRoot`; lists `activeInstalls` (every platform's), `updatable`; `subscribe` and
//     `onProgress` answer the function that unsubscribes (hand it to `env.scope.add`).
//     A game whose view has `locating` offers no Pause or Cancel.
//   - `gameCard(game, store)` markup, then `bindCards(root, env, from)` once per view for its
//     clicks (marks, pill via `cardAction`, detail) and `bindProgress(root, env)` for the bars
//     that `progressMarkup(slug, view, emptyText)` draws.
//   - Markup: every record or failure text through `escapeHtml`; pictures only through
//     `pictureImg(url, attrs)` / `backgroundAttr(url)`, placed with `renderInto` or `showView`
//     (which set the addresses through the DOM); elements found by slug with `dataset`
//     comparisons, never with a selector built from a slug.
//   - Modals: `showMessage(title, text)`, `showTextModal(title, text)` (patch notes),
//     `showMarkup(title, html)`, `confirmModal(...)`, `lightbox(url)`.

import picture from './assets/quillmoss.png';
import {applyPictures, pictureImg, renderInto} from './pictures';
import type {LibraryStore} from './store';
import {escapeHtml, placeholderArt, plural, tierLabel} from './text';
import type {CalendarEntry, Game, Me, PlatformId} from './types';

export type ViewId = 'home'|'library'|'browse'|'calendar'|'updates'|'downloads'|'settings';

// The current view's clean-up actions and a generation number. Ending the view runs every action,
// empties the list and adds 1 to the generation; an answer that arrives after an await is applied
// only while the generation is the one read before the await.
export class ViewScope {
  generation = 0;
  private cleanups: Array<() => void> = [];

  add(cleanup: () => void): void {
    this.cleanups.push(cleanup);
  }

  // Adds a timer that the end of the view clears.
  interval(fn: () => void, ms: number): void {
    const id = setInterval(fn, ms);
    this.add(() => clearInterval(id));
  }

  isCurrent(generation: number): boolean {
    return generation === this.generation;
  }

  end(): void {
    const cleanups = this.cleanups;
    this.cleanups = [];
    for (const cleanup of cleanups) {
      try {
        cleanup();
      } catch {
        // One failing clean-up must not keep the others from running.
      }
    }
    this.generation += 1;
  }
}

// The page-wide values the boot sequence sets and the views read (live: a Refresh or a platform
// switch replaces them).
export interface PageState {
  me: Me;
  // The current platform's games, in the service's order.
  games: Game[];
  // The calendar cache, read by Home and Calendar.
  calendar: CalendarEntry[];
  // The device's own platform (`os_platform`).
  osFamily: PlatformId;
  currentView: ViewId;
}

// What every view is given.
export interface ViewEnv {
  main: HTMLElement;
  scope: ViewScope;
  store: LibraryStore;
  page: PageState;
  // Switches the store to another platform's catalog; answers that platform's games (or the
  // current games when it could not be loaded).
  selectPlatform(platform: PlatformId): Promise<Game[]>;
  navigate(view: ViewId): void;
  // Opens the detail view of a game (ends the current view, unmarks the navigation).
  openDetail(game: Game, from: ViewId): void;
  // Marks a navigation item active ('' unmarks all).
  setActive(view: ViewId|''): void;
  // Opens the membership page for the member's source.
  upgrade(): void;
  // Logs out (asks first while an install runs) and reloads the page.
  logout(): void;
}

export interface ShellCallbacks {
  onNavigate(view: ViewId): void;
  onRefresh(): void;
  onLogout(): void;
  onUpgrade(): void;
}

export interface AppShell {
  main: HTMLElement;
  setActive(view: ViewId|''): void;
  setUpdates(count: number): void;
  setDownloads(count: number): void;
  setTier(me: Me): void;
  setLockedHint(count: number): void;
}

const icon = (paths: string) => `<svg class="nav-icon" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">${
  paths}</svg>`;

const NAV: ReadonlyArray<{id: ViewId; label: string; group: string; badge?: string; icon: string}> = [
  {
    id: 'home',
    label: 'Home',
    group: 'Browse',
    icon: icon('<path d="M3 10.5 12 3l9 7.5"/><path d="M5 9v12h14V9"/><path d="M10 21v-6h4v6"/>'),
  },
  {
    id: 'library',
    label: 'Library',
    group: 'Browse',
    icon: icon('<rect x="2" y="7" width="20" height="11" rx="5"/><path d="M7 10.5v4M5 12.5h4"/><path d="M15.5 11.5h.01M18 14h.01"/>'),
  },
  {
    id: 'browse',
    label: 'Browse all',
    group: 'Browse',
    icon: icon('<rect x="3" y="3" width="7" height="7" rx="1.5"/><rect x="14" y="3" width="7" height="7" rx="1.5"/><rect x="3" y="14" width="7" height="7" rx="1.5"/><rect x="14" y="14" width="7" height="7" rx="1.5"/>'
    ),
  },
  {
    id: 'calendar',
    label: 'Calendar',
    group: 'Browse',
    icon: icon('<rect x="3" y="4.5" width="18" height="16.5" rx="2"/><path d="M3 9.5h18M8 2.5v4M16 2.5v4"/>'),
  },
  {
    id: 'updates',
    label: 'Updates',
    group: 'Manage',
    badge: 'nav-badge-updates',
    icon: icon('<circle cx="12" cy="12" r="9"/><path d="M12 16.5v-9M8 11l4-4 4 4"/>'),
  },
  {
    id: 'downloads',
    label: 'Downloads',
    group: 'Manage',
    badge: 'nav-badge-downloads',
    icon: icon('<path d="M12 3v11M7.5 9.5 12 14l4.5-4.5"/><path d="M3 14v4a2 2 0 0 0 2 2h14a2 2 0 0 0 2-2v-4"/>'),
  },
  {
    id: 'settings',
    label: 'Settings',
    group: 'Manage',
    icon: icon('<path d="M4 6h9M17 6h3M4 12h3M11 12h9M4 18h11M19 18h1"/><circle cx="15" cy="6" r="2"/><circle cx="9" cy="12" r="2"/><circle cx="17" cy="18" r="2"/>'),
  },
];

// The locked-games hint: "🔒 1 game locked — upgrade →", hidden at 0.
export function lockedHintText(count: number): string {
  return `🔒 ${plural(count, 'game', 'games')} locked — upgrade →`;
}

export function tierChipText(tier: number): string {
  return `${tierLabel(tier)} tier`;
}

function navMarkup(): string {
  let html = '';
  let group = '';
  for (const item of NAV) {
    if (item.group !== group) {
      group = item.group;
      html += `<div class="nav-group">${group}</div>`;
    }
    const badge = item.badge ? `<span class="nav-badge" id="${item.badge}" hidden></span>` : '';
    html += `<button type="button" class="nav-item" id="nav-${item.id}" data-view="${item.id}">${
      item.icon}<span class="nav-label">${item.label}</span>${badge}</button>`;
  }
  return html;
}

// Replaces the root element with the app shell.
export function buildShell(root: HTMLElement, me: Me, callbacks: ShellCallbacks): AppShell {
  const name = escapeHtml(me.name);
  root.innerHTML = `<div class="shell">
<header id="mtb" class="topbar"><img class="tb-logo" src="${picture}" alt="Quillmoss"><span class="tier-chip" id="m-tier"></span><button type="button" class="upgrade-hint" id="m-upgrade" hidden></button><button type="button" class="icon-btn" id="m-refresh" aria-label="Refresh">↻</button></header>
<aside id="sb" class="sidebar">
<div class="brand"><img class="brand-logo" src="${picture}" alt="Quillmoss"><div class="brand-text"><div class="brand-name">Quillmoss</div><div class="brand-sub">Launcher</div></div></div>
<nav class="nav">${navMarkup()}</nav>
<div class="sb-foot"><span class="tier-chip" id="tier-chip"></span><button type="button" class="btn ghost sb-refresh" id="refresh-btn">↻ Refresh</button><button type="button" class="upgrade-hint" id="upgrade-btn" hidden></button><div class="account"><span class="acct-name" title="${
    name}">${name}</span><button type="button" class="btn ghost small" id="logout-btn">Log out</button></div></div>
</aside>
<main id="ma" class="main"></main>
</div>`;
  const $ = (id: string) => root.querySelector<HTMLElement>(`#${id}`) as HTMLElement;
  const main = $('ma');
  root.querySelectorAll<HTMLElement>('.nav-item')
    .forEach(
      (item) => item.addEventListener('click', () => callbacks.onNavigate(item.dataset.view as ViewId)),
    );
  $('refresh-btn').addEventListener('click', () => callbacks.onRefresh());
  $('m-refresh').addEventListener('click', () => callbacks.onRefresh());
  $('logout-btn').addEventListener('click', () => callbacks.onLogout());
  $('upgrade-btn').addEventListener('click', () => callbacks.onUpgrade());
  $('m-upgrade').addEventListener('click', () => callbacks.onUpgrade());

  const badge = (id: string, count: number) => {
    const el = $(id);
    el.textContent = count > 0 ? String(count) : '';
    el.hidden = !(count > 0);
  };
  const shell: AppShell = {
    main,
    setActive(view) {
      root.querySelectorAll<HTMLElement>('.nav-item').forEach((item) => {
        const active = item.dataset.view === view;
        item.classList.toggle('active', active);
        if (active) item.setAttribute('aria-current', 'page');
        else item.removeAttribute('aria-current');
      });
    },
    setUpdates: (count) => badge('nav-badge-updates', count),
    setDownloads: (count) => badge('nav-badge-downloads', count),
    setTier(member) {
      $('tier-chip').textContent = tierChipText(member.tier);
      $('m-tier').textContent = tierChipText(member.tier);
    },
    setLockedHint(count) {
      for (const id of ['upgrade-btn', 'm-upgrade']) {
        const el = $(id);
        el.textContent = count > 0 ? lockedHintText(count) : '';
        el.hidden = !(count > 0);
      }
    },
  };
  shell.setTier(me);
  return shell;
}

// The heading block every view starts with: a title and a muted sub-line.
export function viewHeader(title: string, sub: string): string {
  return `<header class="view-head"><h1 class="view-title">${escapeHtml(title)}</h1><p class="view-sub muted">${escapeHtml(sub)}</p></header>`;
}

// An empty state: icon, heading and a line of text.
export function emptyState(iconText: string, heading: string, text: string): string {
  return `<div class="empty-state"><div class="empty-icon">${escapeHtml(iconText)}</div><h2 class="empty-title">${
    escapeHtml(heading)}</h2><p class="muted">${escapeHtml(text)}</p></div>`;
}

// One row of the Downloads and Updates lists: the game's cover thumbnail, its title over `lines`,
// and `trailing` (the row's buttons) at the end. `kind` names the row's class ("download-row").
export function listRow(game: Game, kind: string, lines: string, trailing: string): string {
  const cover = pictureImg(game.cover, `class="thumb-img" alt=""`);
  const thumb = `<div class="thumb thumb-${kind}" style="background:${placeholderArt(game.slug)}">${cover}</div>`;
  return `<div class="row ${kind}-row" data-slug="${escapeHtml(game.slug)}">${
    thumb}<div class="row-main"><div class="row-title">${escapeHtml(game.title)}</div>${lines}</div>${trailing}</div>`;
}

// Places a view's markup into the main area with the entry animation.
export function showView(main: HTMLElement, html: string, keepScroll = false): void {
  const top = main.scrollTop;
  main.innerHTML = html;
  applyPictures(main);
  const view = main.firstElementChild as HTMLElement | null;
  view?.classList.add('view-enter');
  main.scrollTop = keepScroll ? top : 0;
}

// Paints a view: the first time with the entry animation, after that in place (a store change).
// A repaint keeps the scroll position when `keepScroll`, else it goes back to the top.
export function paintView(main: HTMLElement, html: string, first: boolean, keepScroll: boolean): void {
  if (first) {
    showView(main, html);
    return;
  }
  const top = main.scrollTop;
  renderInto(main, html);
  main.scrollTop = keepScroll ? top : 0;
}
