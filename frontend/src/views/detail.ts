// The page of one game: what the member may have, what is on disk, and every action on it. The
// markup comes from detail-markup.ts; this part gathers its state from the store, places it, and
// runs the action of the button that was pressed.

import {errorText as anyErrorText} from '../error-text';
import {invoke, openUrl, pickFolder} from '../bridge';
import {bindProgress, cardAction, nowSeconds, revealsInstead} from '../card';
import {confirmModal, lightbox, showMessage, showTextModal, tagModal} from '../modal';
import {paintView, type ViewEnv, type ViewId} from '../shell';
import type {Game, LaunchTarget, PlatformId} from '../types';
import {repairTag} from './failure';
import {detailMarkup, type DetailButtonId, type DetailState} from './detail-markup';
import {locateMessage, uninstallQuestion, verifyMessage} from './rules/detail';
import {stripSignedAddresses} from './rules/failure';
import {upcomingFor} from './rules/home';
import {bindCopyPath} from './path';

const PLATFORM_IDS: readonly PlatformId[] = ['pc', 'mac', 'android'];

// The game page's failures never show a signed download address.
function errorText(e: unknown): string {
  return stripSignedAddresses(anyErrorText(e));
}

type Action = () => void|Promise<void>;

export function showDetail(env: ViewEnv, game: Game, from: ViewId = 'home'): void {
  const {main, store, scope} = env;
  const slug = game.slug;
  const title = game.title;
  const upcoming = upcomingFor(env.page.calendar, slug);
  let targets: LaunchTarget[] = [];

  const state = (): DetailState => ({
    game,
    view: store.get(slug),
    gate: store.gate(game),
    mobile: store.device === 'android',
    platform: store.getPlatform(),
    installedOn: PLATFORM_IDS.filter((id) => store.installedOn(slug, id)),
    reveal: revealsInstead(game, store),
    upcoming,
    installTarget: store.installTargetFor(slug),
    folder: store.folderFor(slug),
    targets,
    now: nowSeconds(),
  });
  const render = (first: boolean) => { paintView(main, detailMarkup(state()), first, false); };

  const primary = () => cardAction(game, env, errorText);
  const upgrade = () => env.upgrade();
  const actions: Record<DetailButtonId, Action> = {
    'detail-back': () => env.navigate(from),
    'detail-primary-btn': primary,
    'detail-primary-bar-btn': primary,
    'detail-pending-upgrade-btn': upgrade,
    'detail-upgrade-update-btn': upgrade,
    'whatsnew-upgrade-btn': upgrade,
    'detail-update-btn': () => store.enqueue(slug),
    'detail-notes-btn': () => {
      showTextModal(`${title} — v${game.version} patch notes`, game.patchNotes.trim() || 'No patch notes available.');
    },
    'detail-pause-btn': () => store.pause(slug),
    'detail-cancel-btn': () => store.cancel(slug),
    'install-target-btn': async () => {
      const chosen = await pickFolder('Choose where to install', store.installTargetFor(slug)).catch(() => null);
      const path = chosen?.trim();
      if (path) store.setInstallTarget(slug, path);
    },
    'locate-btn': async () => {
      const chosen = await pickFolder('Locate existing game folder', store.defaultInstallRoot()).catch(() => null);
      const folder = chosen?.trim();
      if (!folder) return;
      try {
        const result = await store.locateExisting(slug, folder);
        showMessage('Located', locateMessage(result, store.get(slug).installedVersion ?? '', revealsInstead(game, store)));
      } catch (err) {
        showMessage('Locate failed', errorText(err));
      }
    },
    'verify-btn': async () => {
      try {
        const platform = store.getPlatform();
        const report = await store.verify(slug);
        const shown = showMessage('Verify', verifyMessage(report));
        if (report.missing > 0 || report.mismatched > 0) tagModal(repairTag(slug, platform), shown);
      } catch (err) {
        showMessage('Verify failed', errorText(err));
      }
    },
    'uninstall-btn': async () => {
      const path = store.get(slug).installPath ?? '';
      if (!(await confirmModal(`Uninstall ${title}?`, uninstallQuestion(path), 'Uninstall', true))) return;
      try {
        await store.uninstall(slug);
      } catch (err) {
        showMessage('Uninstall failed', errorText(err));
      }
    },
  };

  const switchPlatform = async (platform: PlatformId) => {
    const top = main.scrollTop;
    scope.end();
    const generation = scope.generation;
    const list = await env.selectPlatform(platform);
    if (!scope.isCurrent(generation)) return;
    const next = list.find((g) => g.slug === slug) ?? game;
    showDetail(env, next, from);
    main.scrollTop = top;
  };

  // The buttons without an id: the platform picker, the screenshots and the store links.
  const onClick = (e: MouseEvent) => {
    const target = e.target as Element | null;
    if (!target || !main.contains(target)) return;
    const el = target.closest<HTMLButtonElement>('button');
    if (!el || el.disabled) return;
    if (el.dataset.platform !== undefined) {
      if (!el.classList.contains('active')) void switchPlatform(el.dataset.platform as PlatformId);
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
    if (Object.prototype.hasOwnProperty.call(actions, el.id)) void actions[el.id as DetailButtonId]();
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
