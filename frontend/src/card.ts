// The game card (`gameCard`), its actions (`cardAction`) and the in-place progress repaint that
// every view showing cards uses.

import {revealItemInDir} from './bridge';
import {errorText as anyErrorText} from './error-text';
import {showMessage} from './modal';
import {pictureImg} from './pictures';
import type {ViewEnv, ViewId} from './shell';
import {isAtLeast, type GameView, type LibraryStore} from './store';
import {
  escapeHtml,
  isNew,
  ntrMeter,
  pendingNotice,
  placeholderArt,
  progressLine,
  progressPercent,
  tierLabel,
} from './text';
import type {Game, PlatformId} from './types';
import {revealInsteadOfPlay} from './views/rules/detail';

export function nowSeconds(): number {
  return Math.floor(Date.now() / 1000);
}

interface Pill {
  text: string;
  kind: string;
  title?: string;
  disabled?: boolean;
}

// The game page's rule: an install that cannot be started here (another platform's build, a
// single-file download) is shown in the file manager instead.
export function revealsInstead(game: Game, store: LibraryStore): boolean {
  const platform = store.device === 'android' ? 'android' : store.getPlatform();
  return revealInsteadOfPlay(platform, store.device, game.distribution);
}

function pillFor(view: GameView, locked: boolean, unlockTier: number, reveal: boolean): Pill {
  if (locked) return {text: `⬆ ${tierLabel(unlockTier)}`, kind: 'upgrade'};
  switch (view.status) {
    case 'playing':
      return {text: '■ Stop', kind: 'stop'};
    case 'downloading':
      // Hashing a located folder cannot be cancelled (a cancel would discard another folder).
      if (view.locating) return {text: 'Locating…', kind: 'busy', disabled: true};
      return {text: 'Installing… ✕', kind: 'busy', title: 'Click to cancel'};
    case 'queued':
      return {text: 'Queued ✕', kind: 'busy', title: 'Click to cancel'};
    case 'installed':
    case 'update-available':
      return reveal ? {text: '📂 Reveal', kind: 'play', title: 'Reveal in folder'} : {text: '▶ Play', kind: 'play'};
    case 'paused':
      return {text: '▶ Resume', kind: 'install'};
    default:
      return {text: 'Install', kind: 'install'};
  }
}

// The progress bar and line of a game, marked with its slug for `repaintProgress`; a bar of
// another platform's install than the one being browsed is marked with its platform too.
export function progressMarkup(slug: string, view: GameView, emptyText?: string, platform?: PlatformId): string {
  const s = escapeHtml(slug);
  const p = platform === undefined ? '' : ` data-progress-platform="${escapeHtml(platform)}"`;
  const line = view.progress || emptyText === undefined ? progressLine(view.progress, view.locating) : emptyText;
  return `<div class="progress" data-progress-bar="${s}"${p}><div class="progress-fill" style="width:${
    progressPercent(view.progress)}%"></div></div><div class="progress-line" data-progress-line="${s}"${p}>${escapeHtml(line)}</div>`;
}

// One card for a catalog game on the store's current platform.
export function gameCard(game: Game, store: LibraryStore, now: number = nowSeconds()): string {
  const view = store.get(game.slug);
  const gate = store.gate(game);
  const fresh = isNew(game.releaseDate, now);
  const title = escapeHtml(game.title);
  const classes = ['game-card'];
  if (view.status === 'playing') classes.push('playing');
  if (fresh) classes.push('new');
  if (gate.locked) classes.push('locked');

  const cover = pictureImg(game.cover, 'class="gc-img" alt=""');
  // The placeholder with the title lies under the picture and shows when there is none or it
  // fails to load.
  const art =
    `<div class="gc-ph" style="background:${placeholderArt(game.slug)}"><span class="gc-ph-title">${title}</span></div>${cover}`;

  const topLeft: string[] = [];
  if (fresh) topLeft.push('<span class="mark mark-new" title="Released within the last 2 weeks">✦ NEW</span>');
  const ntr = ntrMeter(game.isNtr, game.ntrLevel);
  if (ntr) topLeft.push(ntr);

  const topRight: string[] = [];
  if (view.status === 'playing') topRight.push('<span class="mark mark-running">● Running</span>');
  if (view.status === 'update-available' && !gate.updateGated)
    topRight.push('<button type="button" class="mark mark-update" data-act="update">↑ Update</button>');
  if (gate.updateGated) {
    const tier = tierLabel(gate.unlockTier);
    topRight.push(
      `<button type="button" class="mark mark-gated" data-act="upgrade" title="${
        escapeHtml(`A newer version needs the ${tier} tier — upgrade to get it`)}">⬆ ${escapeHtml(tier)}</button>`,
    );
  }
  const installed = view.installedVersion;
  const pendingAhead = !gate.locked && game.olderRelease && game.pending !== null && game.pending !== undefined &&
    !(installed && isAtLeast(installed, game.pending.version, game.versionsNewestFirst ?? []));
  if (pendingAhead && game.pending) {
    const tier = tierLabel(game.pending.unlockTier);
    const tip = `The latest build (v${game.pending.version}) is gated — ${pendingNotice(game.pending, now)}. Click to upgrade.`;
    topRight.push(
      `<button type="button" class="mark mark-pending" data-act="upgrade" title="${escapeHtml(tip)}">🔒 Latest v${
        escapeHtml(game.pending.version)} · ${escapeHtml(tier)}</button>`,
    );
  }
  const veil = gate.locked ? `<div class="gc-veil"><span class="gc-lock">🔒</span><span class="gc-unlock">Unlock at</span><b class="gc-unlock-tier">${
                               escapeHtml(tierLabel(gate.unlockTier))} tier</b></div>`
                           : '';
  const dev = game.completed ? '' : '<span class="mark mark-dev">In Development</span>';

  const downloading = view.status === 'downloading';
  const progress = downloading ? progressMarkup(game.slug, view, progressLine(undefined, view.locating)) : '';

  // A located folder whose version the probe did not find is installed all the same: "v?".
  const shown = installed === undefined ? game.version : installed || '?';
  const version = `v${escapeHtml(shown)}${gate.gatedNewer ? ' · OLDER' : ''}`;
  const plats = ([
                  ['pc', 'PC'],
                  ['mac', 'Mac'],
                  ['android', 'APK'],
                ] as const)
                  .map(([id, label]) => `<span class="plat${game.platforms?.[id] ? '' : ' dim'}">${label}</span>`)
                  .join('');
  const pill = pillFor(view, gate.locked, gate.unlockTier, revealsInstead(game, store));

  return `<div class="${classes.join(' ')}" role="button" tabindex="0" data-slug="${escapeHtml(game.slug)}" aria-label="${title}">
<div class="gc-art">${art}<div class="gc-shade"></div><div class="gc-tl">${topLeft.join('')}</div><div class="gc-tr">${
    topRight.join('')}</div>${veil}${dev}</div>
${progress}<div class="gc-body"><div class="gc-title" title="${title}">${title}</div>
<div class="gc-foot"><span class="gc-ver">${version}</span><span class="gc-plats">${plats}</span><button type="button" class="pill pill-${
    pill.kind}" data-act="pill"${pill.title ? ` title="${pill.title}"` : ''}${pill.disabled ? ' disabled' : ''}>${
    escapeHtml(pill.text)}</button></div></div></div>`;
}

// The main action of a game, for the card's pill and the game page's main button: a locked game
// opens the membership page; otherwise by status. `errorText` words a failed reveal or launch.
export async function cardAction(
  game: Game,
  env: ViewEnv,
  errorText: (e: unknown) => string = anyErrorText,
): Promise<void> {
  const {store} = env;
  const gate = store.gate(game);
  if (gate.locked) {
    env.upgrade();
    return;
  }
  const view = store.get(game.slug);
  switch (view.status) {
    case 'not-installed':
    case 'paused':
      store.enqueue(game.slug);
      return;
    case 'queued':
    case 'downloading':
      if (!view.locating) await store.cancel(game.slug);
      return;
    case 'installed':
    case 'update-available':
      if (revealsInstead(game, store)) {
        if (!view.installPath) return;
        try {
          await revealItemInDir(view.installPath);
        } catch (e) {
          showMessage("Couldn't open folder", errorText(e));
        }
        return;
      }
      try {
        await store.launch(game.slug);
      } catch (e) {
        showMessage(`Couldn't launch ${game.title}`, errorText(e));
      }
      return;
    case 'playing':
      store.stop(game.slug);
      return;
  }
}

// Handles clicks and keys on the cards under `root` for the life of the current view: the marks
// open the membership page or start the update, the pill runs `cardAction`, anything else opens
// the detail view (the card's game looked up by its slug, never by a selector built from it).
export function bindCards(root: HTMLElement, env: ViewEnv, from: ViewId, games?: () => readonly Game[]): void {
  const find = (slug: string|undefined): Game|undefined => {
    if (slug === undefined) return undefined;
    return env.store.catalog.get(slug) ?? games?.().find((g) => g.slug === slug);
  };
  const onClick = (e: MouseEvent) => {
    const target = e.target as Element | null;
    const card = target?.closest<HTMLElement>('.game-card');
    if (!card || !root.contains(card)) return;
    const game = find(card.dataset.slug);
    if (!game) return;
    const act = target?.closest<HTMLElement>('[data-act]')?.dataset.act;
    e.stopPropagation();
    if (act === 'upgrade') env.upgrade();
    else if (act === 'update') env.store.enqueue(game.slug);
    else if (act === 'pill') void cardAction(game, env);
    else env.openDetail(game, from);
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.key !== 'Enter' && e.key !== ' ') return;
    const target = e.target as HTMLElement | null;
    if (!target?.classList.contains('game-card') || !root.contains(target)) return;
    const game = find(target.dataset.slug);
    if (!game) return;
    e.preventDefault();
    env.openDetail(game, from);
  };
  root.addEventListener('click', onClick);
  root.addEventListener('keydown', onKey);
  env.scope.add(() => {
    root.removeEventListener('click', onClick);
    root.removeEventListener('keydown', onKey);
  });
}

// Sets the bars and lines marked with `slug` (and the platform, the current one when unmarked)
// under `root` from the store's progress.
export function repaintProgress(root: ParentNode, store: LibraryStore, slug: string, platform = store.platform): void {
  const view = store.get(slug, platform);
  const ours = (el: HTMLElement) => (el.dataset.progressPlatform ?? store.platform) === platform;
  root.querySelectorAll<HTMLElement>('[data-progress-bar]').forEach((bar) => {
    if (bar.dataset.progressBar !== slug || !ours(bar)) return;
    const fill = bar.firstElementChild as HTMLElement | null;
    if (fill) fill.style.width = `${progressPercent(view.progress)}%`;
  });
  root.querySelectorAll<HTMLElement>('[data-progress-line]').forEach((line) => {
    if (line.dataset.progressLine !== slug || !ours(line)) return;
    line.textContent = progressLine(view.progress, view.locating);
  });
}

// Repaints progress in place under `root` for the life of the current view; `allPlatforms` for a
// view that shows installs of every platform (Downloads).
export function bindProgress(root: ParentNode, env: ViewEnv, allPlatforms = false): void {
  const {store} = env;
  if (allPlatforms)
    env.scope.add(store.onInstallProgress((slug, platform) => repaintProgress(root, store, slug, platform)));
  else env.scope.add(store.onProgress((slug) => repaintProgress(root, store, slug)));
}
