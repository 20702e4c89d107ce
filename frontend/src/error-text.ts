// The one line a failure shows: a rejection of the native side is already a text; an exception
// thrown in the page gives its message; anything else is written out as it is.
export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  return String(e);
}
