// Home: a carousel of recent games and shelves of cards by what the member can do next.

import {bindCards, bindProgress, cardAction, gameCard} from '../card';
import {showTextModal} from '../modal';
import {backgroundAttr, pictureImg} from '../pictures';
import {paintView, type ViewEnv} from '../shell';
import {catalogOrder, escapeHtml, isNew, placeholderArt, tierLabel} from '../text';
import type {CalendarEntry, Game} from '../types';
import {
  carouselChoice,
  comingSoon,
  gameShelves,
  slideAction,
  slideChips,
  slideRibbon,
  timeUntilRelease,
  type Shelf,
} from './rules/home';

export const SLIDE_MS = 6_000;

// One carousel timer for the whole page: opening Home, re-rendering it and ending it stop it.
let carouselTimer: ReturnType<typeof setInterval>|null = null;

function stopCarousel(): void {
  if (carouselTimer !== null) clearInterval(carouselTimer);
  carouselTimer = null;
}

function slideMarkup(game: Game, env: ViewEnv, fresh: boolean, nowMs: number, index: number, shown: number): string {
  const {store} = env;
  const gate = store.gate(game);
  const view = store.get(game.slug);
  const unlockTier = tierLabel(gate.unlockTier);
  const ribbon = slideRibbon(game, {...gate, unlockTierLabel: unlockTier}, fresh, nowMs);
  const chips = slideChips(game, tierLabel(game.requiredTier));
  const action = slideAction(view.status, gate.locked, game.version, unlockTier);
  const title = escapeHtml(game.title);
  const art = placeholderArt(game.slug, 120, [45, 15], [60, 8]);
  const frame = gate.locked ? ' locked' : gate.gatedNewer ? ' older' : '';
  let second = '';
  if (gate.gatedNewer) {
    second = `<button type="button" class="btn gold" data-act="slide-upgrade" aria-label="${
      escapeHtml(`Upgrade to ${unlockTier} for v${gate.latestVersion}`)}">⬆ Upgrade to ${escapeHtml(unlockTier)}</button>`;
  } else if (game.patchNotes) {
    second =
      `<button type="button" class="btn ghost" data-act="slide-notes" aria-label="${escapeHtml(`What's new for ${game.title}`)}">What's new</button>`;
  }
  return `<div class="slide${index === shown ? ' active' : ''}${frame}" data-slug="${
    escapeHtml(game.slug)}" data-index="${index}" aria-hidden="${index === shown ? 'false' : 'true'}">
<div class="slide-bg" style="background:${art}"></div><div class="slide-pic"${backgroundAttr(game.banner || game.cover)}></div>
<div class="slide-shade"></div>
<div class="ribbon ribbon-${ribbon.tone}"><span class="ribbon-text">${
    escapeHtml(ribbon.text)}</span><span class="ribbon-small">${escapeHtml(ribbon.small)}</span></div>
<div class="slide-body"><h2 class="slide-title">${title}</h2>
<div class="slide-chips">${chips.map((c) => `<span class="chip">${escapeHtml(c)}</span>`).join('')}</div>
<div class="slide-actions"><button type="button" class="btn ${action.tone}" data-act="slide-main" aria-label="${
    escapeHtml(`${action.label} — ${game.title}`
    )}"${action.disabled ? ' disabled' : ''}>${escapeHtml(action.label)}</button>${second}</div></div></div>`;
}

function carouselMarkup(games: Game[], env: ViewEnv, fresh: boolean, nowMs: number, shown: number): string {
  if (games.length === 0) return '';
  const slides = games.map((g, i) => slideMarkup(g, env, fresh, nowMs, i, shown)).join('');
  const dots = games.length > 1
    ? `<div class="dots">${
        games
          .map((_, i) => `<button type="button" class="dot${i === shown ? ' active' : ''}" data-dot="${i}" aria-label="Slide ${i + 1}"></button>`)
          .join('')}</div>`
    : '';
  return `<section class="carousel" aria-roledescription="carousel">${slides}${dots}</section>`;
}

function soonCard(entry: CalendarEntry): string {
  const when = timeUntilRelease(entry.secondsUntil);
  const title = escapeHtml(entry.title);
  const cover = pictureImg(entry.coverUrl, 'class="gc-img" alt=""');
  const label = `Upcoming: ${entry.title} v${entry.version}, ${when}, $${entry.tier} tier`;
  return `<div class="game-card soon-card" role="img" aria-label="${escapeHtml(label)}">
<div class="gc-art"><div class="gc-ph" style="background:${placeholderArt(entry.gameSlug)}">${
    cover ? '' : `<span class="gc-ph-title">${title}</span>`}</div>${cover}<div class="gc-shade"></div>
<div class="gc-tl"><span class="mark mark-price">$${
    escapeHtml(entry.tier)}</span></div><div class="gc-tr"><span class="mark mark-soon">${escapeHtml(when)}</span></div></div>
<div class="gc-body"><div class="gc-title" title="${title}">${title}</div><div class="gc-foot"><span class="gc-ver">v${
    escapeHtml(entry.version)}</span></div></div></div>`;
}

function shelfMarkup(id: string, heading: string, count: number, seeAll: string, seeLabel: string, cards: string): string {
  const headingClass = id === 'new' ? ' heading-new' : '';
  return `<section class="home-shelf" data-shelf="${id}"><div class="shelf-head"><h2 class="shelf-title${headingClass}">${
    escapeHtml(heading)} <span class="shelf-count">${count}</span></h2><button type="button" class="see-all" data-see="${
    seeAll}">${escapeHtml(seeLabel)}</button></div><div class="shelf">${cards}</div></section>`;
}

export function showHome(env: ViewEnv): void {
  const {main, store, scope} = env;
  stopCarousel();
  env.setActive('home');
  const nowMs = Date.now();
  const nowS = Math.floor(nowMs / 1000);
  let shown = 0;
  let slideGames: Game[] = [];

  const show = (index: number) => {
    const slides = main.querySelectorAll<HTMLElement>('.carousel .slide');
    if (slides.length === 0) return;
    shown = ((index % slides.length) + slides.length) % slides.length;
    slides.forEach((s, i) => {
      s.classList.toggle('active', i === shown);
      s.setAttribute('aria-hidden', i === shown ? 'false' : 'true');
    });
    main.querySelectorAll<HTMLElement>('.carousel .dot').forEach((d, i) => d.classList.toggle('active', i === shown));
  };
  const startTimer = () => {
    stopCarousel();
    if (slideGames.length > 1) carouselTimer = setInterval(() => show(shown + 1), SLIDE_MS);
  };

  const render = (first: boolean) => {
    const games = catalogOrder(env.page.games);
    const carousel = carouselChoice(games, (g) => isNew(g.releaseDate, nowS), nowMs);
    slideGames = carousel.games;
    if (shown >= slideGames.length) shown = 0;
    const {before, after} =
      gameShelves(games, (g) => ({status: store.get(g.slug).status, isNew: isNew(g.releaseDate, nowS)}));
    const soon = comingSoon(env.page.calendar);
    const cards = (shelf: Shelf<Game>) => shelf.games.map((g) => gameCard(g, store, nowS)).join('');
    const shelves = [
      ...before.map((s) => shelfMarkup(s.id, s.heading, s.games.length, s.seeAll, 'See all →', cards(s))),
      soon.length > 0 ? shelfMarkup('soon', '🗓 Coming soon', soon.length, 'calendar', 'Calendar →', soon.map(soonCard).join('')) : '',
      ...after.map((s) => shelfMarkup(s.id, s.heading, s.games.length, s.seeAll, 'See all →', cards(s))),
    ].join('');
    const body = slideGames.length === 0 && shelves === ''
      ? '<p class="muted home-empty">No games available yet. Try Refresh.</p>'
      : carouselMarkup(slideGames, env, carousel.fresh, nowMs, shown) + shelves;
    const html = `<section class="view view-home">${body}</section>`;
    paintView(main, html, first, true);
    startTimer();
  };

  const onClick = (e: MouseEvent) => {
    const target = e.target as Element | null;
    if (!target) return;
    const see = target.closest<HTMLElement>('[data-see]');
    if (see && main.contains(see)) {
      env.navigate(see.dataset.see as Parameters<ViewEnv['navigate']>[0]);
      return;
    }
    const dot = target.closest<HTMLElement>('[data-dot]');
    if (dot && main.contains(dot)) {
      show(Number(dot.dataset.dot));
      startTimer();
      return;
    }
    const slide = target.closest<HTMLElement>('.slide');
    if (!slide || !main.contains(slide)) return;
    const game = slideGames[Number(slide.dataset.index)];
    if (!game) return;
    const act = target.closest<HTMLElement>('[data-act]')?.dataset.act;
    if (act === 'slide-main') void cardAction(game, env);
    else if (act === 'slide-upgrade') env.upgrade();
    else if (act === 'slide-notes')
      showTextModal(`${game.title} — v${game.version} patch notes`, game.patchNotes.trim() || 'No patch notes available for this release.');
    else env.openDetail(game, 'home');
  };
  main.addEventListener('click', onClick);
  scope.add(() => main.removeEventListener('click', onClick));
  scope.add(stopCarousel);
  bindCards(main, env, 'home');
  bindProgress(main, env);
  scope.add(store.subscribe(() => render(false)));
  render(true);
}
