// The Library view. For now it shows its heading; its content is built on the shared pieces of
// the shell module (cards, store, scope).

import { showView, viewHeader, type ViewEnv } from '../shell';

export function showLibrary(env: ViewEnv): void {
  showView(env.main, `<section class="view view-library">${viewHeader('Library', 'Games installed on this device.')}</section>`);
}
