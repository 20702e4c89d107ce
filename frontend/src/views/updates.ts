// Updates: the installed games with a newer version the member may have, and "Update all".

import {emptyState, listRow, paintView, viewHeader, type ViewEnv} from '../shell';
import {escapeHtml} from '../text';
import type {Game} from '../types';
import {updatesList, versionArrow} from './rules/lists';

export function showUpdates(env: ViewEnv): void {
  const {main, store, scope} = env;
  env.setActive('updates');
  let games: Game[] = [];

  const render = (first: boolean) => {
    games = updatesList(store.updatable(), env.page.games);
    const body = games.length === 0
      ? emptyState('✓', "Everything's up to date", "When an installed game gets a new version, it'll appear here.")
      : `<div class="list-actions"><button type="button" class="btn primary" id="update-all-btn">Update all</button></div><div class="list">${
          games
            .map(
              (g) => listRow(
                g,
                'update',
                `<div class="row-sub muted">${escapeHtml(versionArrow(store.get(g.slug).installedVersion, g.version))}</div>`,
                '<button type="button" class="btn gold small" data-act="update">Update</button>',
              ),
            )
            .join('')}</div>`;
    const html =
      `<section class="view view-updates">${viewHeader('Updates', 'New versions available for your installed games.')}${body}</section>`;
    paintView(main, html, first, false);
  };

  const onClick = (e: MouseEvent) => {
    const target = e.target as Element | null;
    if (!target || !main.contains(target)) return;
    if (target.closest('#update-all-btn')) {
      for (const g of [...games]) store.enqueue(g.slug);
      return;
    }
    const button = target.closest<HTMLElement>('[data-act="update"]');
    const slug = button?.closest<HTMLElement>('[data-slug]')?.dataset.slug;
    if (slug !== undefined) store.enqueue(slug);
  };
  main.addEventListener('click', onClick);
  scope.add(() => main.removeEventListener('click', onClick));
  scope.add(store.subscribe(() => render(false)));
  render(true);
}
