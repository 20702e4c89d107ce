// The status values a game can have in the store.
export type GameStatus =|'playing'|'paused'|'downloading'|'queued'|'not-installed'|'installed'|'update-available';
