// Library: the games installed for the platform being browsed, as a grid of cards.

import {bindCards, bindProgress, gameCard} from '../card';
import {emptyState, paintView, viewHeader, type ViewEnv} from '../shell';
import {catalogOrder} from '../text';
import {libraryGames, librarySubline} from './rules/lists';

export function showLibrary(env: ViewEnv): void {
  const {main, store, scope} = env;
  env.setActive('library');

  const render = (first: boolean) => {
    const platform = store.getPlatform();
    const games = libraryGames(catalogOrder(env.page.games), (slug) => store.installedOn(slug, platform));
    const body = games.length === 0
      ? emptyState(
          '🎮',
          'No games installed yet',
          "Install a game from Home or Browse all and it'll appear here. Already have some on disk? Use Settings → Scan for installed games.",
        )
      : `<div class="grid">${games.map((g) => gameCard(g, store)).join('')}</div>`;
    const html = `<section class="view view-library">${viewHeader('Library', librarySubline(games.length))}${body}</section>`;
    paintView(main, html, first, true);
  };

  bindCards(main, env, 'library');
  bindProgress(main, env);
  scope.add(store.subscribe(() => render(false)));
  render(true);
}
