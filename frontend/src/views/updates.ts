// The Updates view. For now it shows its heading; its content is built on the shared pieces of
// the shell module (cards, store, scope).

import { showView, viewHeader, type ViewEnv } from '../shell';

export function showUpdates(env: ViewEnv): void {
  showView(env.main, `<section class="view view-updates">${viewHeader('Updates', 'New versions available for your installed games.')}</section>`);
}
