// Downloads: installs running, waiting and paused, of every platform whichever one is being
// browsed, with their progress and controls.

import {bindProgress, progressMarkup} from '../card';
import {emptyState, listRow, paintView, viewHeader, type ViewEnv} from '../shell';
import type {ActiveInstall} from '../store';
import {escapeHtml, platformName, progressLine, progressPercent} from '../text';
import type {Game, PlatformId} from '../types';
import {failureMarkup} from './failure';
import {downloadsList, rowPlatform} from './rules/lists';

function rowMarkup(game: Game, platform: PlatformId, env: ViewEnv): string {
  const {store} = env;
  const view = store.get(game.slug, platform);
  const other = platform !== store.platform;
  let state = '';
  let buttons = '';
  const pause = '<button type="button" class="btn ghost small" data-act="pause">Pause</button>';
  const cancel = '<button type="button" class="btn ghost small danger-text" data-act="cancel">Cancel</button>';
  if (view.status === 'downloading') {
    state = progressMarkup(game.slug, view, 'Preparing…', other ? platform : undefined);
    // Hashing a located folder is not an install: it has nothing to pause or cancel.
    if (!view.locating) buttons = pause + cancel;
  } else if (view.status === 'queued') {
    state = '<span class="row-state">Queued</span>';
    buttons = cancel;
  } else if (view.status === 'paused') {
    state = '<span class="row-state">Paused</span>';
    // How far it had come when it stopped: a bar that no progress repaints, as nothing moves.
    if (view.pausedAt)
      state += `<div class="progress paused"><div class="progress-fill" style="width:${
        progressPercent(view.pausedAt)}%"></div></div><div class="progress-line">${escapeHtml(progressLine(view.pausedAt))}</div>`;
    buttons = '<button type="button" class="btn primary small" data-act="resume">Resume</button>' + cancel;
  }
  const where = rowPlatform(platform, store.platform, platformName);
  const sub = where ? `<div class="row-sub">${escapeHtml(where)}</div>` : '';
  const error = view.error ? failureMarkup(view.error, 'row-error') : '';
  return listRow(game, 'download', sub + state + error, `<div class="row-buttons" data-platform="${escapeHtml(platform)}">${buttons}</div>`);
}

export function showDownloads(env: ViewEnv): void {
  const {main, store, scope} = env;
  env.setActive('downloads');

  const render = (first: boolean) => {
    const rows = downloadsList(
      store.activeInstalls(),
      (a: ActiveInstall) => store.gameOn(a.slug, a.platform),
      (a: ActiveInstall) => store.get(a.slug, a.platform).status,
    );
    const body = rows.length === 0
      ? emptyState('⬇', 'No active downloads', 'Installs and updates you start from the Library will show up here.')
      : `<div class="list">${rows.map(({item, game}) => rowMarkup(game, item.platform, env)).join('')}</div>`;
    const html = `<section class="view view-downloads">${viewHeader('Downloads', 'Active, queued, and paused installs.')}${body}</section>`;
    paintView(main, html, first, false);
  };

  const onClick = (e: MouseEvent) => {
    const target = e.target as Element | null;
    if (!target || !main.contains(target)) return;
    const act = target.closest<HTMLElement>('[data-act]')?.dataset.act;
    const slug = target.closest<HTMLElement>('[data-slug]')?.dataset.slug;
    const platform = target.closest<HTMLElement>('[data-platform]')?.dataset.platform as PlatformId | undefined;
    if (!act || slug === undefined || platform === undefined) return;
    if (act === 'pause') store.pause(slug, platform);
    else if (act === 'cancel') void store.cancel(slug, platform);
    else if (act === 'resume') store.enqueue(slug, platform);
  };
  main.addEventListener('click', onClick);
  scope.add(() => main.removeEventListener('click', onClick));
  bindProgress(main, env, true);
  scope.add(store.subscribe(() => render(false)));
  render(true);
}
