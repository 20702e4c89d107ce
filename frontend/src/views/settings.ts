// The Settings view. For now it shows its heading; its content is built on the shared pieces of
// the shell module (cards, store, scope).

import { showView, viewHeader, type ViewEnv } from '../shell';

export function showSettings(env: ViewEnv): void {
  showView(env.main, `<section class="view view-settings">${viewHeader('Settings', 'Launcher preferences, library tools, and your account.')}</section>`);
}
