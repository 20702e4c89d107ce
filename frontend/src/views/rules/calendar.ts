// The Calendar view's grouping by day and its time pills.

export interface DatedEntry {
  date: string;
}

export interface DayGroup<E> {
  day: string;  // the entries' first ten characters of `date`
  entries: E[];
}

// Groups entries in the service's order; a new group starts whenever the day changes, so one day
// that comes back later forms a second group.
export function groupByDay<E extends DatedEntry>(entries: readonly E[]): DayGroup<E>[] {
  const groups: DayGroup<E>[] = [];
  for (const entry of entries) {
    const day = entry.date.slice(0, 10);
    const last = groups[groups.length - 1];
    if (last && last.day === day) last.entries.push(entry);
    else groups.push({day, entries: [entry]});
  }
  return groups;
}

// A day as short weekday, short month and day number, in the UTC calendar and the given locale
// (the user's when none is given); a text that is no date is shown as it is.
export function dayHeading(day: string, locale?: string): string {
  const at = new Date(`${day}T00:00:00Z`);
  if (!/^\d{4}-\d{2}-\d{2}$/.test(day) || Number.isNaN(at.getTime())) return day;
  return at.toLocaleDateString(locale, {
    weekday: 'short',
    month: 'short',
    day: 'numeric',
    timeZone: 'UTC',
  });
}

export type PillKind = 'past'|'today'|'future';

export function releaseTime(secondsUntil: number): {text: string; kind: PillKind} {
  if (secondsUntil <= 0) return {text: 'Released', kind: 'past'};
  if (secondsUntil >= 86_400) {
    const days = Math.floor(secondsUntil / 86_400);
    const hours = Math.floor((secondsUntil % 86_400) / 3_600);
    return {text: `in ${days}d ${hours}h`, kind: 'future'};
  }
  return {text: 'Today', kind: 'today'};
}
