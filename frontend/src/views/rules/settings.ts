// What "Clear cache" forgets: the launcher-tracked list of installed games and every remembered
// filter. The install folder, the update-check choice, the pairing, the remembered folders of
// unfinished installs and the games on disk stay.

export function cacheKeys(keys: readonly string[]): string[] {
  return keys.filter((key) => key === 'qmx_installed_slugs' || key.startsWith('qmx_filter'));
}

export function clearCachedState(store: Pick<Storage, 'length'|'key'|'removeItem'>): void {
  const keys: string[] = [];
  for (let i = 0; i < store.length; i++) {
    const key = store.key(i);
    if (key !== null) keys.push(key);
  }
  for (const key of cacheKeys(keys)) store.removeItem(key);
}
