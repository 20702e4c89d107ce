import {test} from 'node:test';
import assert from 'node:assert/strict';
import {clearCachedState} from './settings';

// A minimal Storage over a Map, in insertion order like the page's.
function memoryStorage(entries: Record<string, string>) {
  const map = new Map(Object.entries(entries));
  return {
    map,
    get length() {
      return map.size;
    },
    key: (i: number) => [...map.keys()][i] ?? null,
    removeItem: (k: string) => void map.delete(k),
  };
}

test('Clear cache removes the tracked list and every filter key, and nothing else', () => {
  const storage = memoryStorage({
    qmx_filter: 'x',
    qmx_install_dir: '/home/u/Games',
    qmx_filter_status: 'dev',
    qmx_installed_slugs: '["a"]',
    qmx_autoupdate: '0',
    qmx_pair_code: 'ABCD',
    qmx_filterTier: '5',
    qmx_install_folders: '{}',
    other: 'kept',
  });
  clearCachedState(storage);
  assert.deepEqual(
    [...storage.map.keys()], ['qmx_install_dir', 'qmx_autoupdate', 'qmx_pair_code', 'qmx_install_folders', 'other']
  );
});
