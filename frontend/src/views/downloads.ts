// The Downloads view. For now it shows its heading; its content is built on the shared pieces of
// the shell module (cards, store, scope).

import { showView, viewHeader, type ViewEnv } from '../shell';

export function showDownloads(env: ViewEnv): void {
  showView(env.main, `<section class="view view-downloads">${viewHeader('Downloads', 'Active, queued, and paused installs.')}</section>`);
}
