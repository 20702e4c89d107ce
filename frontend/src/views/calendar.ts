// Calendar: upcoming releases grouped by day, with the tier each is for and when it comes out.

import {invoke} from '../bridge';
import {pictureImg, renderInto} from '../pictures';
import {emptyState, showView, viewHeader, type ViewEnv} from '../shell';
import {escapeHtml, placeholderArt} from '../text';
import type {CalendarEntry} from '../types';
import {dayHeading, groupByDay, releaseTime} from './rules/calendar';

const HEADER = viewHeader('Calendar', 'Upcoming releases and when each tier unlocks them.');

function entryRow(entry: CalendarEntry): string {
  const title = escapeHtml(entry.title);
  const cover = pictureImg(entry.coverUrl, 'class="cal-img" alt=""');
  const time = releaseTime(entry.secondsUntil);
  const forecast = entry.isForecast ? ` · <span class="forecast">subject to change</span>` : '';
  return `<div class="cal-row"><div class="cal-cover"><div class="cal-ph" style="background:${
    placeholderArt(entry.gameSlug)}"><span class="cal-ph-title">${title}</span></div>${cover}</div>
<div class="cal-main"><div class="cal-title">${title}</div><div class="cal-line">v${
    escapeHtml(entry.version)} · <span class="cal-price">$${escapeHtml(entry.tier)}</span>${forecast}</div></div>
<span class="time-pill ${time.kind}">${escapeHtml(time.text)}</span></div>`;
}

export function calendarMarkup(entries: readonly CalendarEntry[]): string {
  if (entries.length === 0) {
    return emptyState('🗓', 'Nothing scheduled yet', 'No upcoming releases right now — check back soon, or hit Refresh in the sidebar.');
  }
  const legend = '<p class="muted cal-legend">Tiers are early-access price gates — higher tiers get each release first. Forecast dates are subject to change.</p>';
  const groups = groupByDay(entries)
                   .map(
                     (g) => `<section class="cal-day"><h2 class="cal-day-title">${escapeHtml(dayHeading(g.day))}</h2>${
                       g.entries.map(entryRow).join('')}</section>`
                   )
                   .join('');
  return legend + groups;
}

export function showCalendar(env: ViewEnv): void {
  const {main, scope} = env;
  env.setActive('calendar');
  showView(main, `<section class="view view-calendar">${HEADER}<div id="cal-body"><p class="muted">Loading calendar…</p></div></section>`);
  const generation = scope.generation;
  const body = () => main.querySelector<HTMLElement>('#cal-body');
  invoke<CalendarEntry[]>('get_calendar')
    .then(
      (entries) => {
        env.page.calendar = entries;
        const el = body();
        if (scope.isCurrent(generation) && el) renderInto(el, calendarMarkup(entries));
      },
      () => {
        const el = body();
        if (scope.isCurrent(generation) && el)
          el.innerHTML = `<p class="muted">Couldn't load the calendar. Try Refresh.</p>`;
      },
    );
}
