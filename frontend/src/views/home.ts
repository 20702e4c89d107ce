// The Home view. For now it shows its heading; its content is built on the shared pieces of
// the shell module (cards, store, scope).

import { showView, viewHeader, type ViewEnv } from '../shell';

export function showHome(env: ViewEnv): void {
  showView(env.main, `<section class="view view-home">${viewHeader('Home', 'Your games at a glance.')}</section>`);
}
