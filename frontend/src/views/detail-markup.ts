// The markup of a game's page, from what the page knows of the game at one moment (`DetailState`).
// Nothing here reads the page, the store or the native side, so the unit tests can render any
// state; detail.ts gathers the state, places the markup and runs the buttons' actions.

import {progressMarkup} from '../card';
import {backgroundAttr, pictureImg} from '../pictures';
import {isAtLeast, type AccessFields, type GameView} from '../store';
import {escapeHtml, isNew, ntrMeter, pendingNotice, placeholderArt, tierLabel} from '../text';
import type {Game, LaunchTarget, PlatformId} from '../types';
import {failureMarkup} from './failure';
import {pathMarkup} from './path';
import {olderBuild, pendingAhead, primaryLabel, tagline} from './rules/detail';
import {timeUntilRelease} from './rules/home';

// Every button of the page that has an id; detail.ts holds one action for each.
export type DetailButtonId = 'detail-back'|'detail-primary-btn'|'detail-primary-bar-btn'|'detail-pending-upgrade-btn'|
  'detail-upgrade-update-btn'|'whatsnew-upgrade-btn'|'detail-update-btn'|'detail-notes-btn'|'detail-pause-btn'|
  'detail-cancel-btn'|'install-target-btn'|'locate-btn'|'verify-btn'|'uninstall-btn';

// The game's next release on the calendar, when one is coming.
export interface DetailUpcoming {
  version: string;
  tier: number;
  secondsUntil: number;
}

export interface DetailState {
  game: Game;
  view: GameView;
  gate: AccessFields;
  // The mobile build: no platform picker, and the install bar holds only progress and buttons.
  mobile: boolean;
  // The platform being browsed, and those the game has an install on.
  platform: PlatformId;
  installedOn: readonly PlatformId[];
  // An install that cannot be started here is shown in the file manager instead.
  reveal: boolean;
  upcoming?: DetailUpcoming;
  // Where a new install would go, and the folder of this platform's install.
  installTarget: string;
  folder: string;
  // The builds an install can start; two or more give a "Version" choice.
  targets: readonly LaunchTarget[];
  now: number;
}

const PLATFORMS: ReadonlyArray<[PlatformId, string]> = [
  ['pc', 'PC'],
  ['mac', 'Mac'],
  ['android', 'Android'],
];

function button(id: DetailButtonId, cls: string, label: string, disabled = false, extra = ''): string {
  return `<button type="button" class="btn ${cls}" id="${id}"${disabled ? ' disabled' : ''}${extra}>${escapeHtml(label)}</button>`;
}

// What the page derives once per paint and its parts share.
interface Facts {
  installed: string;
  ahead: boolean;
  older: boolean;
  unlockTier: string;
  pendingTier: string;
  label: string;
  primaryCls: string;
  locating: boolean;
}

function facts(s: DetailState): Facts {
  const {game, view, gate} = s;
  const versions = game.versionsNewestFirst ?? [];
  const atLeast = (a: string, b: string) => isAtLeast(a, b, versions);
  const installed = view.installedVersion ?? '';
  const unlockTier = tierLabel(gate.unlockTier);
  return {
    installed,
    ahead: pendingAhead(game, installed, atLeast),
    older: olderBuild(game, installed, atLeast),
    unlockTier,
    pendingTier: game.pending ? tierLabel(game.pending.unlockTier) : '',
    label: primaryLabel(view.status, gate.locked, s.reveal, unlockTier, game.version),
    primaryCls: gate.locked       ? 'gold'
      : view.status === 'playing' ? 'stop'
                                  : 'primary',
    locating: view.locating === true,
  };
}

function badges(s: DetailState, f: Facts): string {
  const {game, view, gate} = s;
  const list: string[] = [];
  if (isNew(game.releaseDate, s.now)) list.push('<span class="badge badge-new">✦ NEW</span>');
  list.push(`<span class="badge">${game.completed ? 'Completed' : 'In Development'}</span>`);
  list.push(`<span class="badge">${escapeHtml(game.platform.toUpperCase())}</span>`);
  if (gate.locked) list.push(`<span class="badge badge-gold">🔒 ${escapeHtml(f.unlockTier)}</span>`);
  else list.push(`<span class="badge badge-ok">${game.unlocked ? '✓ Tier met' : '✓ Owned'}</span>`);
  if (f.older) list.push(`<span class="badge badge-gold">↓ OLD VERSION (v${escapeHtml(game.version)})</span>`);
  const ntr = ntrMeter(game.isNtr, game.ntrLevel, true);
  if (ntr) list.push(`<span class="badge badge-ntr">${ntr}</span>`);
  if (view.status === 'playing') list.push('<span class="badge badge-run">● Running</span>');
  if (view.status === 'update-available') {
    list.push(
      gate.updateGated ? `<span class="badge badge-gold">🔒 v${escapeHtml(game.version)} needs ${escapeHtml(f.unlockTier)}</span>`
                       : '<span class="badge badge-update">↑ Update available</span>',
    );
  }
  return list.join('');
}

function upcomingLine(upcoming: DetailUpcoming|undefined): string {
  if (!upcoming) return '';
  return `<p class="upcoming">⏳ Upcoming: v${escapeHtml(upcoming.version)} — $${escapeHtml(upcoming.tier)} tier <b>${
    escapeHtml(timeUntilRelease(upcoming.secondsUntil))}</b> <span class="muted">(subject to change)</span></p>`;
}

function platformPicker(s: DetailState): string {
  if (s.mobile) return '';
  return `<div class="platform-picker"><span class="picker-label">Platform</span><div class="segmented" role="group" aria-label="Platform">${
    PLATFORMS
      .map(([id, name]) => {
        const available = s.game.platforms?.[id] === true;
        const active = s.platform === id;
        const here = s.installedOn.includes(id);
        const tip = here ? `${name} — installed` : available ? name : `${name} — not available`;
        return `<button type="button" class="seg${active ? ' active' : ''}" data-platform="${id}" title="${
          escapeHtml(tip)}"${available ? '' : ' disabled'}>${name}${here ? '<span class="seg-dot"></span>' : ''}</button>`;
      })
      .join('')}</div></div>`;
}

function pendingBlock(s: DetailState, f: Facts): string {
  if (!f.ahead || !s.game.pending) return '';
  return `<div class="pending-notice"><span>${escapeHtml(pendingNotice(s.game.pending, s.now))}</span>${
    button('detail-pending-upgrade-btn', 'gold small', `⬆ Upgrade to ${f.pendingTier}`)}</div>`;
}

function heroActions(s: DetailState, f: Facts): string {
  const list = [button('detail-primary-btn', f.primaryCls, f.label, f.locating, ' data-act="primary"')];
  if (s.view.status === 'update-available') {
    list.push(
      s.gate.updateGated ? button('detail-upgrade-update-btn', 'gold', `⬆ Upgrade to ${f.unlockTier}`)
                         : button('detail-update-btn', 'gold cta-pulse', '⬆ Update available'),
    );
  }
  if (s.game.patchNotes) list.push(button('detail-notes-btn', 'ghost', 'Patch notes'));
  return list.join('');
}

function about(game: Game): string {
  const shots = (game.screenshots ?? [])
                  .map((url, i) => {
                    const img = pictureImg(url, `class="shot-img" alt="Screenshot ${i + 1}"`);
                    return img ? `<button type="button" class="shot" data-shot="${i}">${img}</button>` : '';
                  })
                  .join('');
  const links = (game.storeLinks ?? [])
                  .map((link, i) => `<button type="button" class="btn ghost small" data-link="${i}">${escapeHtml(link.name)} ↗</button>`)
                  .join('');
  return `<div class="about"><h2 class="col-title">About</h2><p class="description">${escapeHtml(game.description || 'No description available.')}</p>
<p class="muted meta">Platform ${escapeHtml(game.platform.toUpperCase())} · Required tier ${escapeHtml(tierLabel(game.requiredTier))}</p>
${shots ? `<h3 class="sub-title">Screenshots</h3><div class="shots">${shots}</div>` : ''}
${links ? `<h3 class="sub-title">Also available on</h3><div class="links">${links}</div>` : ''}</div>`;
}

function whatsNew(game: Game, f: Facts): string {
  if (f.ahead && game.pending) {
    return `<div class="wn-entry"><div class="wn-head"><b>v${
      escapeHtml(game.pending.version)}</b><span class="badge badge-gold">🔒 ${escapeHtml(f.pendingTier)} tier</span></div>
<div class="changelog">${escapeHtml(game.changelog || `A newer release is waiting at the ${f.pendingTier} tier.`)}</div>
${button('whatsnew-upgrade-btn', 'gold small', `⬆ Upgrade to ${f.pendingTier} to unlock`)}
<p class="muted wn-note">You currently have access to <b>v${escapeHtml(game.version)}</b>.</p></div>`;
  }
  return `<div class="wn-entry"><div class="wn-head"><b>v${escapeHtml(game.version)}</b><span class="badge badge-accent">Latest</span></div><div class="changelog">${
    escapeHtml(game.changelog || 'No changelog for this release.')}</div></div>`;
}

// The bar at the foot of the page: progress, the last failure, where the game is, the build to
// start, the file tools and the main button again.
function installBar(s: DetailState, f: Facts): string {
  const {view} = s;
  const busy = view.status === 'downloading' || view.status === 'paused';
  const progressPart = busy
    ? `<div class="bar-progress">${progressMarkup(s.game.slug, view, view.status === 'paused' ? 'Paused' : 'Preparing…')}</div>`
    : '';
  const busyButtons = busy && !f.locating ? button('detail-pause-btn', 'ghost', 'Pause', view.status === 'paused') +
      button('detail-cancel-btn', 'ghost danger-text', 'Cancel')
                                          : '';
  const error = view.error ? failureMarkup(view.error, 'bar-error') : '';
  const barPrimary = button('detail-primary-bar-btn', f.primaryCls, f.label, f.locating, ' data-act="primary"');
  if (s.mobile)
    return `<div class="install-bar">${progressPart}${error}<div class="bar-row">${busyButtons}${barPrimary}</div></div>`;

  const notInstalled = view.status === 'not-installed';
  const where = notInstalled
    ? `<div class="bar-where"><span class="bar-label">Install location</span>${pathMarkup(s.installTarget)}${
        button('install-target-btn', 'ghost small', 'Change')}</div>`
    : `<div class="bar-where"><span class="bar-label">Install path</span>${pathMarkup(view.installPath ?? s.folder)}</div>`;
  const chosen = s.targets.some((t) => t.exe === view.launchExe) ? view.launchExe : s.targets[0]?.exe;
  const version = s.targets.length >= 2
    ? `<label class="bar-version"><span class="bar-label">Version</span><select class="select" id="arch-select">${
        s.targets
          .map((t) => `<option value="${escapeHtml(t.exe)}"${t.exe === chosen ? ' selected' : ''}>${escapeHtml(t.label)}</option>`)
          .join('')}</select></label>`
    : '';
  const onDisk = view.status === 'installed' || view.status === 'update-available';
  const tools = [
    notInstalled ? button('locate-btn', 'ghost', 'Locate existing files') : '',
    button('verify-btn', 'ghost', 'Verify files', !onDisk),
    button('uninstall-btn', 'danger', 'Uninstall', !onDisk),
  ].join('');
  return `<div class="install-bar">${progressPart}${error}<div class="bar-row">${where}${
    version}<div class="bar-tools">${tools}${busyButtons}${barPrimary}</div></div></div>`;
}

export function detailMarkup(s: DetailState): string {
  const {game, view, gate} = s;
  const f = facts(s);
  const heroBg = placeholderArt(game.slug, 135, [45, 14], [60, 7]);
  return `<section class="view view-detail">
<div class="detail-hero"><div class="hero-bg" style="background:${heroBg}"></div><div class="hero-pic"${
    backgroundAttr(game.banner || game.cover)}></div><div class="hero-shade"></div>
<button type="button" class="btn ghost back" id="detail-back">← Back</button>
<div class="hero-content"><div class="badges">${badges(s, f)}</div><h1 class="detail-title">${escapeHtml(game.title)}</h1>
<p class="tagline">${escapeHtml(tagline(game, view.status, f.installed, gate.updateGated, f.unlockTier, f.older))}</p>
${upcomingLine(s.upcoming)}${platformPicker(s)}${pendingBlock(s, f)}<div class="hero-actions">${heroActions(s, f)}</div></div></div>
<div class="detail-body">${about(game)}<div class="whats-new"><h2 class="col-title">What's new</h2>${whatsNew(game, f)}</div></div>
${installBar(s, f)}</section>`;
}
