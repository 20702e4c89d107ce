// Browse all: every game of the platform being browsed, with filters for status, tier and NTR
// level, grouped by what stands out.

import {bindCards, bindProgress, gameCard, nowSeconds} from '../card';
import {renderInto} from '../pictures';
import {paintView, viewHeader, type ViewEnv} from '../shell';
import {catalogOrder, escapeHtml, isNew, tierLabel} from '../text';
import type {Game} from '../types';
import {allFilters, browseGroups, filterGames, tierOptions, type BrowseFilters} from './rules/browse';

function select(id: string, label: string, value: string, options: [string, string][]): string {
  const opts = options
                 .map(([v, text]) => `<option value="${escapeHtml(v)}"${v === value ? ' selected' : ''}>${escapeHtml(text)}</option>`)
                 .join('');
  return `<label class="filter"><span class="filter-label">${escapeHtml(label)}</span><select class="select" id="${id}">${opts}</select></label>`;
}

export function showBrowse(env: ViewEnv): void {
  const {main, store, scope} = env;
  env.setActive('browse');
  // The filters live while the view is open and start over each time it opens.
  const filters: BrowseFilters = allFilters();

  const filterBar = (games: readonly Game[]) => {
    const status = select('filter-status', 'Status', filters.status, [
      ['all', 'All'],
      ['dev', 'In Development'],
      ['done', 'Completed'],
    ]);
    const tier = select('filter-tier', 'Tier', filters.tier, [
      ['all', 'All'],
      ...tierOptions(games).map((t): [string, string] => [String(t), tierLabel(t)]),
    ]);
    const ntr = select('filter-ntr', 'NTR level', filters.ntr, [
      ['all', 'All'],
      ['none', 'None'],
      ['1', '🔥'],
      ['2', '🔥🔥'],
      ['3', '🔥🔥🔥'],
    ]);
    return `<div class="filter-bar">${status}${tier}${ntr}</div>`;
  };

  const listMarkup = (games: readonly Game[], animate: boolean) => {
    const now = nowSeconds();
    const groups = browseGroups(filterGames(games, filters), filters.status, (g) => isNew(g.releaseDate, now));
    if (groups.length === 0) return '<p class="muted browse-empty">No games match these filters.</p>';
    return groups
      .map((group, i) => {
        const anim = animate ? ` group-enter" style="animation-delay:${(i * 0.06).toFixed(2)}s` : '';
        const heading = group.heading === null
          ? ''
          : `<h2 class="group-title${group.heading.startsWith('✦') ? ' heading-new' : ''}">${
              escapeHtml(group.heading)} <span class="shelf-count">${group.games.length}</span></h2>`;
        return `<section class="browse-group${anim}">${heading}<div class="grid">${
          group.games.map((g) => gameCard(g, store, now)).join('')}</div></section>`;
      })
      .join('');
  };

  const render = (first: boolean) => {
    const games = catalogOrder(env.page.games);
    const html = `<section class="view view-browse">${viewHeader('Browse all', 'Every game in the catalog.')}${
      filterBar(games)}<div class="browse-list" id="browse-list">${listMarkup(games, false)}</div></section>`;
    paintView(main, html, first, true);
  };

  const onChange = (e: Event) => {
    const target = e.target as HTMLSelectElement | null;
    if (!target || !main.contains(target)) return;
    if (target.id === 'filter-status') filters.status = target.value as BrowseFilters['status'];
    else if (target.id === 'filter-tier') filters.tier = target.value;
    else if (target.id === 'filter-ntr') filters.ntr = target.value as BrowseFilters['ntr'];
    else return;
    const list = main.querySelector<HTMLElement>('#browse-list');
    if (list) renderInto(list, listMarkup(catalogOrder(env.page.games), true));
  };
  main.addEventListener('change', onChange);
  scope.add(() => main.removeEventListener('change', onChange));
  bindCards(main, env, 'browse');
  bindProgress(main, env);
  scope.add(store.subscribe(() => render(false)));
  render(true);
}
