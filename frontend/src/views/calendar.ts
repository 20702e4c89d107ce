// The Calendar view. For now it shows its heading; its content is built on the shared pieces of
// the shell module (cards, store, scope).

import { showView, viewHeader, type ViewEnv } from '../shell';

export function showCalendar(env: ViewEnv): void {
  showView(env.main, `<section class="view view-calendar">${viewHeader('Calendar', 'Upcoming releases and when each tier unlocks them.')}</section>`);
}
