// The Browse all view. For now it shows its heading; its content is built on the shared pieces of
// the shell module (cards, store, scope).

import { showView, viewHeader, type ViewEnv } from '../shell';

export function showBrowse(env: ViewEnv): void {
  showView(env.main, `<section class="view view-browse">${viewHeader('Browse all', 'Every game in the catalog.')}</section>`);
}
