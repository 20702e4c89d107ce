// The page of one game: what the member may have, what is on disk, and every action on it.

import {invoke, openUrl, pickFolder, revealItemInDir} from '../bridge';
import {errorText as anyErrorText} from '../error-text';
import {
  backgroundAttr,
  bindProgress,
  confirmModal,
  escapeHtml,
  isNew,
  lightbox,
  nowSeconds,
  ntrMeter,
  paintView,
  pendingNotice,
  pictureImg,
  placeholderArt,
  progressMarkup,
  showMessage,
  showTextModal,
  tierLabel,
  type ViewEnv,
  type ViewId,
} from '../shell';
import {isAtLeast} from '../store';
import type {Game, LaunchTarget, PlatformId} from '../types';
import {
  locateMessage,
  olderBuild,
  pendingAhead,
  primaryLabel,
  revealInsteadOfPlay,
  tagline,
  uninstallQuestion,
  verifyMessage,
} from './rules/detail';
import {stripSignedAddresses} from './rules/failure';
import {timeUntilRelease, upcomingFor} from './rules/home';
import {failureMarkup} from './failure';
import {bindCopyPath, pathMarkup} from './path';

const PLATFORMS: ReadonlyArray<[PlatformId, string]> = [
  ['pc', 'PC'],
  ['mac', 'Mac'],
  ['android', 'Android'],
];

// The game page's failures never show a signed download address.
function errorText(e: unknown): string {
  return stripSignedAddresses(anyErrorText(e));
}

export function showDetail(env: ViewEnv, game: Game, games: Game[], from: ViewId = 'home'): void {
  const {main, store, scope} = env;
  const slug = game.slug;
  const title = game.title;
  const mobile = store.device === 'android';
  const reveal = revealInsteadOfPlay(mobile ? 'android' : store.getPlatform(), env.page.osFamily, game.distribution);
  const upcoming = upcomingFor(env.page.calendar, slug);
  let targets: LaunchTarget[] = [];
  const versions = game.versionsNewestFirst ?? [];
  const atLeast = (a: string, b: string) => isAtLeast(a, b, versions);

  const button = (id: string, cls: string, label: string, disabled = false, extra = '') =>
    `<button type="button" class="btn ${cls}" id="${id}"${disabled ? ' disabled' : ''}${extra}>${escapeHtml(label)}</button>`;

  const markup = (): string => {
    const view = store.get(slug);
    const gate = store.gate(game);
    const installed = view.installedVersion ?? '';
    const ahead = pendingAhead(game, installed, atLeast);
    const older = olderBuild(game, installed, atLeast);
    const unlockTier = tierLabel(gate.unlockTier);
    const now = nowSeconds();
    const label = primaryLabel(view.status, gate.locked, reveal, unlockTier, game.version);
    const primaryCls = gate.locked ? 'gold' : view.status === 'playing' ? 'stop' : 'primary';
    const locating = view.locating === true;

    const badges: string[] = [];
    if (isNew(game.releaseDate, now)) badges.push('<span class="badge badge-new">✦ NEW</span>');
    badges.push(`<span class="badge">${game.completed ? 'Completed' : 'In Development'}</span>`);
    badges.push(`<span class="badge">${escapeHtml(game.platform.toUpperCase())}</span>`);
    if (gate.locked) badges.push(`<span class="badge badge-gold">🔒 ${escapeHtml(unlockTier)}</span>`);
    else badges.push(`<span class="badge badge-ok">${game.unlocked ? '✓ Tier met' : '✓ Owned'}</span>`);
    if (older) badges.push(`<span class="badge badge-gold">↓ OLD VERSION (v${escapeHtml(game.version)})</span>`);
    const ntr = ntrMeter(game.isNtr, game.ntrLevel, true);
    if (ntr) badges.push(`<span class="badge badge-ntr">${ntr}</span>`);
    if (view.status === 'playing') badges.push('<span class="badge badge-run">● Running</span>');
    if (view.status === 'update-available') {
      badges.push(
        gate.updateGated ? `<span class="badge badge-gold">🔒 v${escapeHtml(game.version)} needs ${escapeHtml(unlockTier)}</span>`
                         : '<span class="badge badge-update">↑ Update available</span>',
      );
    }

    const upcomingLine = upcoming
      ? `<p class="upcoming">⏳ Upcoming: v${escapeHtml(upcoming.version)} — $${escapeHtml(upcoming.tier)} tier <b>${
          escapeHtml(timeUntilRelease(upcoming.secondsUntil))}</b> <span class="muted">(subject to change)</span></p>`
      : '';

    const picker = mobile
      ? ''
      : `<div class="platform-picker"><span class="picker-label">Platform</span><div class="segmented" role="group" aria-label="Platform">${
          PLATFORMS
            .map(([id, name]) => {
              const available = game.platforms?.[id] === true;
              const active = store.getPlatform() === id;
              const here = store.installedOn(slug, id);
              const tip = here ? `${name} — installed` : available ? name : `${name} — not available`;
              return `<button type="button" class="seg${active ? ' active' : ''}" data-platform="${id}" title="${
                escapeHtml(tip)}"${available ? '' : ' disabled'}>${name}${here ? '<span class="seg-dot"></span>' : ''}</button>`;
            })
            .join('')}</div></div>`;

    const pendingTier = game.pending ? tierLabel(game.pending.unlockTier) : '';
    const pendingBlock = ahead && game.pending
      ? `<div class="pending-notice"><span>${escapeHtml(pendingNotice(game.pending, now))}</span>${
          button('detail-pending-upgrade-btn', 'gold small', `⬆ Upgrade to ${pendingTier}`)}</div>`
      : '';

    const heroActions: string[] = [button('detail-primary-btn', primaryCls, label, locating, ' data-act="primary"')];
    if (view.status === 'update-available') {
      heroActions.push(
        gate.updateGated ? button('detail-upgrade-update-btn', 'gold', `⬆ Upgrade to ${unlockTier}`)
                         : button('detail-update-btn', 'gold cta-pulse', '⬆ Update available'),
      );
    }
    if (game.patchNotes) heroActions.push(button('detail-notes-btn', 'ghost', 'Patch notes'));

    const shots = (game.screenshots ?? [])
                    .map((url, i) => {
                      const img = pictureImg(url, `class="shot-img" alt="Screenshot ${i + 1}"`);
                      return img ? `<button type="button" class="shot" data-shot="${i}">${img}</button>` : '';
                    })
                    .join('');
    const links = (game.storeLinks ?? [])
                    .map((link, i) => `<button type="button" class="btn ghost small" data-link="${i}">${escapeHtml(link.name)} ↗</button>`)
                    .join('');
    const about =
      `<div class="about"><h2 class="col-title">About</h2><p class="description">${escapeHtml(game.description || 'No description available.')}</p>
<p class="muted meta">Platform ${escapeHtml(game.platform.toUpperCase())} · Required tier ${escapeHtml(tierLabel(game.requiredTier))}</p>
${shots ? `<h3 class="sub-title">Screenshots</h3><div class="shots">${shots}</div>` : ''}
${links ? `<h3 class="sub-title">Also available on</h3><div class="links">${links}</div>` : ''}</div>`;

    const whatsNew = ahead && game.pending
      ? `<div class="wn-entry"><div class="wn-head"><b>v${
          escapeHtml(game.pending.version)}</b><span class="badge badge-gold">🔒 ${escapeHtml(pendingTier)} tier</span></div>
<div class="changelog">${escapeHtml(game.changelog || `A newer release is waiting at the ${pendingTier} tier.`)}</div>
${button('whatsnew-upgrade-btn', 'gold small', `⬆ Upgrade to ${pendingTier} to unlock`)}
<p class="muted wn-note">You currently have access to <b>v${escapeHtml(game.version)}</b>.</p></div>`
      : `<div class="wn-entry"><div class="wn-head"><b>v${escapeHtml(game.version)}</b><span class="badge badge-accent">Latest</span></div><div class="changelog">${
          escapeHtml(game.changelog || 'No changelog for this release.')}</div></div>`;

    const busy = view.status === 'downloading' || view.status === 'paused';
    const progressPart = busy
      ? `<div class="bar-progress">${progressMarkup(slug, view, view.status === 'paused' ? 'Paused' : 'Preparing…')}</div>`
      : '';
    const busyButtons = busy && !locating ? button('detail-pause-btn', 'ghost', 'Pause', view.status === 'paused') +
        button('detail-cancel-btn', 'ghost danger-text', 'Cancel')
                                          : '';
    const error = view.error ? failureMarkup(view.error, 'bar-error') : '';
    const barPrimary = button('detail-primary-bar-btn', primaryCls, label, locating, ' data-act="primary"');
    let bar: string;
    if (mobile) {
      bar = `<div class="install-bar">${progressPart}${error}<div class="bar-row">${busyButtons}${barPrimary}</div></div>`;
    } else {
      const notInstalled = view.status === 'not-installed';
      const where = notInstalled
        ? `<div class="bar-where"><span class="bar-label">Install location</span>${
            pathMarkup(store.installTargetFor(slug))}${button('install-target-btn', 'ghost small', 'Change')}</div>`
        : `<div class="bar-where"><span class="bar-label">Install path</span>${pathMarkup(view.installPath ?? store.folderFor(slug))}</div>`;
      const chosen = targets.some((t) => t.exe === view.launchExe) ? view.launchExe : targets[0]?.exe;
      const version = targets.length >= 2
        ? `<label class="bar-version"><span class="bar-label">Version</span><select class="select" id="arch-select">${
            targets
              .map((t) => `<option value="${escapeHtml(t.exe)}"${t.exe === chosen ? ' selected' : ''}>${escapeHtml(t.label)}</option>`)
              .join('')}</select></label>`
        : '';
      const onDisk = view.status === 'installed' || view.status === 'update-available';
      const tools = [
        notInstalled ? button('locate-btn', 'ghost', 'Locate existing files') : '',
        button('verify-btn', 'ghost', 'Verify files', !onDisk),
        button('uninstall-btn', 'danger', 'Uninstall', !onDisk),
      ].join('');
      bar = `<div class="install-bar">${progressPart}${error}<div class="bar-row">${where}${
        version}<div class="bar-tools">${tools}${busyButtons}${barPrimary}</div></div></div>`;
    }

    const heroBg = placeholderArt(slug, 135, [45, 14], [60, 7]);
    return `<section class="view view-detail">
<div class="detail-hero"><div class="hero-bg" style="background:${heroBg}"></div><div class="hero-pic"${
      backgroundAttr(game.banner || game.cover)}></div><div class="hero-shade"></div>
<button type="button" class="btn ghost back" id="detail-back">← Back</button>
<div class="hero-content"><div class="badges">${badges.join('')}</div><h1 class="detail-title">${escapeHtml(title)}</h1>
<p class="tagline">${escapeHtml(tagline(game, view.status, installed, gate.updateGated, unlockTier, older))}</p>
${upcomingLine}${picker}${pendingBlock}<div class="hero-actions">${heroActions.join('')}</div></div></div>
<div class="detail-body">${about}<div class="whats-new"><h2 class="col-title">What's new</h2>${whatsNew}</div></div>
${bar}</section>`;
  };

  const render = (first: boolean) => { paintView(main, markup(), first, false); };

  const primary = async () => {
    const view = store.get(slug);
    if (store.gate(game).locked) {
      env.upgrade();
      return;
    }
    switch (view.status) {
      case 'not-installed':
      case 'paused':
        store.enqueue(slug);
        return;
      case 'queued':
      case 'downloading':
        if (!view.locating) await store.cancel(slug);
        return;
      case 'installed':
      case 'update-available':
        if (reveal) {
          if (!view.installPath) return;
          try {
            await revealItemInDir(view.installPath);
          } catch (e) {
            showMessage("Couldn't open folder", errorText(e));
          }
          return;
        }
        try {
          await store.launch(slug);
        } catch (e) {
          showMessage(`Couldn't launch ${title}`, errorText(e));
        }
        return;
      case 'playing':
        store.stop(slug);
        return;
    }
  };

  const switchPlatform = async (platform: PlatformId) => {
    const top = main.scrollTop;
    scope.end();
    const generation = scope.generation;
    const list = await env.selectPlatform(platform);
    if (!scope.isCurrent(generation)) return;
    const next = list.find((g) => g.slug === slug) ?? game;
    showDetail(env, next, list, from);
    main.scrollTop = top;
  };

  const onClick = async (e: MouseEvent) => {
    const target = e.target as Element | null;
    if (!target || !main.contains(target)) return;
    const el = target.closest<HTMLButtonElement>('button');
    if (!el || el.disabled) return;
    if (el.dataset.act === 'primary') return void primary();
    if (el.dataset.platform !== undefined) {
      if (!el.classList.contains('active')) void switchPlatform(el.dataset.platform);
      return;
    }
    if (el.dataset.shot !== undefined) {
      const url = game.screenshots?.[Number(el.dataset.shot)];
      if (url) lightbox(url);
      return;
    }
    if (el.dataset.link !== undefined) {
      const link = game.storeLinks?.[Number(el.dataset.link)];
      if (link) void openUrl(link.url).catch(() => {});
      return;
    }
    switch (el.id) {
      case 'detail-back':
        env.navigate(from);
        return;
      case 'detail-pending-upgrade-btn':
      case 'detail-upgrade-update-btn':
      case 'whatsnew-upgrade-btn':
        env.upgrade();
        return;
      case 'detail-update-btn':
        store.enqueue(slug);
        return;
      case 'detail-notes-btn':
        showTextModal(`${title} — v${game.version} patch notes`, game.patchNotes.trim() || 'No patch notes available.');
        return;
      case 'detail-pause-btn':
        store.pause(slug);
        return;
      case 'detail-cancel-btn':
        await store.cancel(slug);
        return;
      case 'install-target-btn': {
        const chosen = await pickFolder('Choose where to install', store.installTargetFor(slug)).catch(() => null);
        const path = chosen?.trim();
        if (path) store.setInstallTarget(slug, path);
        return;
      }
      case 'locate-btn': {
        const chosen = await pickFolder('Locate existing game folder', store.defaultInstallRoot()).catch(() => null);
        const folder = chosen?.trim();
        if (!folder) return;
        try {
          const result = await store.locateExisting(slug, folder);
          showMessage('Located', locateMessage(result, store.get(slug).installedVersion ?? ''));
        } catch (err) {
          showMessage('Locate failed', errorText(err));
        }
        return;
      }
      case 'verify-btn':
        try {
          showMessage('Verify', verifyMessage(await store.verify(slug)));
        } catch (err) {
          showMessage('Verify failed', errorText(err));
        }
        return;
      case 'uninstall-btn': {
        const path = store.get(slug).installPath ?? '';
        if (!(await confirmModal(`Uninstall ${title}?`, uninstallQuestion(path), 'Uninstall', true))) return;
        try {
          await store.uninstall(slug);
        } catch (err) {
          showMessage('Uninstall failed', errorText(err));
        }
        return;
      }
    }
  };
  const onChange = async (e: Event) => {
    const target = e.target as HTMLSelectElement | null;
    if (!target || target.id !== 'arch-select' || !main.contains(target)) return;
    try {
      await store.setLaunchExe(slug, target.value);
    } catch (err) {
      showMessage("Couldn't set version", errorText(err));
    }
  };
  main.addEventListener('click', onClick);
  main.addEventListener('change', onChange);
  scope.add(() => {
    main.removeEventListener('click', onClick);
    main.removeEventListener('change', onChange);
  });
  void games;
  scope.add(bindCopyPath(main));
  bindProgress(main, env);
  scope.add(store.subscribe(() => render(false)));
  render(true);

  const status = store.get(slug).status;
  if (status === 'installed' || status === 'update-available') {
    const generation = scope.generation;
    invoke<LaunchTarget[]>('launch_targets', {slug, platform: store.getPlatform()})
      .then(
        (answer) => {
          if (!scope.isCurrent(generation) || answer.length < 2) return;
          targets = answer;
          render(false);
        },
        () => {
          // No list of launch targets means no "Version" choice.
        },
      );
  }
}
