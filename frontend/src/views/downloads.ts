// Downloads: installs running, waiting and paused, with their progress and controls.

import {bindProgress, progressMarkup} from '../card';
import {emptyState, listRow, paintView, viewHeader, type ViewEnv} from '../shell';
import type {Game} from '../types';
import {failureMarkup} from './failure';
import {downloadsList} from './rules/lists';

function rowMarkup(game: Game, env: ViewEnv): string {
  const view = env.store.get(game.slug);
  let state = '';
  let buttons = '';
  const pause = '<button type="button" class="btn ghost small" data-act="pause">Pause</button>';
  const cancel = '<button type="button" class="btn ghost small danger-text" data-act="cancel">Cancel</button>';
  if (view.status === 'downloading') {
    state = progressMarkup(game.slug, view, 'Preparing…');
    // Hashing a located folder is not an install: it has nothing to pause or cancel.
    if (!view.locating) buttons = pause + cancel;
  } else if (view.status === 'queued') {
    state = '<span class="row-state">Queued</span>';
    buttons = cancel;
  } else if (view.status === 'paused') {
    state = '<span class="row-state">Paused</span>';
    buttons = '<button type="button" class="btn primary small" data-act="resume">Resume</button>' + cancel;
  }
  const error = view.error ? failureMarkup(view.error, 'row-error') : '';
  return listRow(game, 'download', state + error, `<div class="row-buttons">${buttons}</div>`);
}

export function showDownloads(env: ViewEnv): void {
  const {main, store, scope} = env;
  env.setActive('downloads');

  const render = (first: boolean) => {
    const games = downloadsList(store.activeSlugs(), env.page.games, (slug) => store.get(slug).status);
    const body = games.length === 0
      ? emptyState('⬇', 'No active downloads', 'Installs and updates you start from the Library will show up here.')
      : `<div class="list">${games.map((g) => rowMarkup(g, env)).join('')}</div>`;
    const html = `<section class="view view-downloads">${viewHeader('Downloads', 'Active, queued, and paused installs.')}${body}</section>`;
    paintView(main, html, first, false);
  };

  const onClick = (e: MouseEvent) => {
    const target = e.target as Element | null;
    if (!target || !main.contains(target)) return;
    const act = target.closest<HTMLElement>('[data-act]')?.dataset.act;
    const slug = target.closest<HTMLElement>('[data-slug]')?.dataset.slug;
    if (!act || slug === undefined) return;
    if (act === 'pause') store.pause(slug);
    else if (act === 'cancel') void store.cancel(slug);
    else if (act === 'resume') store.enqueue(slug);
  };
  main.addEventListener('click', onClick);
  scope.add(() => main.removeEventListener('click', onClick));
  bindProgress(main, env);
  scope.add(store.subscribe(() => render(false)));
  render(true);
}
