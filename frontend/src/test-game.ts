// For the unit tests: a catalog entry with every field filled, a plain free game at version 1.2 of
// three, for the test to change only the fields it is about.

import type {Game} from './types';

export function testGame(slug: string, over: Partial<Game> = {}): Game {
  return {
    slug,
    title: `Title of ${slug}`,
    requiredTier: 5,
    version: '1.2',
    distribution: 'sync',
    unlocked: true,
    platform: 'pc',
    platforms: {pc: true},
    androidPackage: '',
    androidVersionName: '',
    completed: false,
    isNtr: false,
    ntrLevel: 0,
    displayOrder: 0,
    updatedAt: '',
    description: '',
    cover: '',
    banner: '',
    screenshots: [],
    changelog: '',
    patchNotes: '',
    storeLinks: [],
    pending: null,
    olderRelease: false,
    versionsNewestFirst: ['1.2', '1.1', '1.0'],
    releaseDate: null,
    ...over,
  };
}
