import assert from 'node:assert/strict';
import {test} from 'node:test';
import {accessGate, type GameView} from '../store';
import {testGame} from '../test-game';
import type {Game} from '../types';
import {detailMarkup, type DetailState} from './detail-markup';

// A desktop page for a free game at version 1.2 on the PC, not installed; a case changes only what
// it is about. The access fields follow the game and its view as the store derives them.
function state(over: {game?: Partial<Game>; view?: Partial<GameView>; page?: Partial<DetailState>} = {}): DetailState {
  const game = testGame('moss', {title: 'Moss', ...over.game});
  const view: GameView = {status: 'not-installed', locating: false, ...over.view};
  return {
    game,
    view,
    gate: accessGate(game, view.installedVersion, view.status),
    mobile: false,
    platform: 'pc',
    installedOn: [],
    reveal: false,
    installTarget: '/games/QuillmossGames',
    folder: '/games/QuillmossGames/moss',
    targets: [],
    now: 0,
    ...over.page,
  };
}

// The buttons with an id, in page order, as "id label", with " (off)" when disabled.
function buttons(markup: string): string[] {
  return [...markup.matchAll(/<button type="button" class="[^"]*" id="([^"]+)"( disabled)?[^>]*>([^<]*)<\/button>/g)].map(
    ([, id, off, label]) => `${id} ${label}${off ? ' (off)' : ''}`,
  );
}

function textOf(markup: string, cls: string): string {
  return markup.match(new RegExp(`class="${cls}"[^>]*>([^<]*)<`))?.[1] ?? '';
}

const installed = {
  status: 'installed',
  installedVersion: '1.2',
  installPath: '/mine/moss',
} as const;
const tools = ['verify-btn Verify files', 'uninstall-btn Uninstall'];
const toolsOff = tools.map((b) => `${b} (off)`);

test('the page shows the buttons and tag line of each state of a game', () => {
  const cases: Array<[string, Parameters<typeof state>[0], string[], string]> = [
    [
      'not installed',
      {},
      [
        'detail-back ← Back',
        'detail-primary-btn ⬇ Install v1.2',
        'install-target-btn Change',
        'locate-btn Locate existing files',
        ...toolsOff,
        'detail-primary-bar-btn ⬇ Install v1.2',
      ],
      'v1.2 · PC',
    ],
    [
      'locked below the member\'s tier',
      {game: {unlocked: false, requiredTier: 10}},
      [
        'detail-back ← Back',
        'detail-primary-btn ⬆ Upgrade to $10',
        'install-target-btn Change',
        'locate-btn Locate existing files',
        ...toolsOff,
        'detail-primary-bar-btn ⬆ Upgrade to $10',
      ],
      'v1.2 · PC',
    ],
    [
      'installing',
      {view: {status: 'downloading', progress: {done: 1, total: 4}}},
      [
        'detail-back ← Back',
        'detail-primary-btn Installing…',
        ...toolsOff,
        'detail-pause-btn Pause',
        'detail-cancel-btn Cancel',
        'detail-primary-bar-btn Installing…',
      ],
      'v1.2 · PC',
    ],
    [
      'hashing a located folder: no pause or cancel, the main button off',
      {view: {status: 'downloading', locating: true}},
      [
        'detail-back ← Back',
        'detail-primary-btn Installing… (off)',
        ...toolsOff,
        'detail-primary-bar-btn Installing… (off)',
      ],
      'v1.2 · PC',
    ],
    [
      'paused',
      {view: {status: 'paused'}},
      [
        'detail-back ← Back',
        'detail-primary-btn ▶ Resume',
        ...toolsOff,
        'detail-pause-btn Pause (off)',
        'detail-cancel-btn Cancel',
        'detail-primary-bar-btn ▶ Resume',
      ],
      'v1.2 · PC',
    ],
    [
      'installed',
      {view: installed},
      ['detail-back ← Back', 'detail-primary-btn ▶ Play', ...tools, 'detail-primary-bar-btn ▶ Play'],
      'v1.2 installed · PC',
    ],
    [
      'installed, shown in the file manager instead',
      {view: installed, page: {reveal: true}},
      [
        'detail-back ← Back',
        'detail-primary-btn 📂 Reveal in folder',
        ...tools,
        'detail-primary-bar-btn 📂 Reveal in folder',
      ],
      'v1.2 installed · PC',
    ],
    [
      'running',
      {view: {...installed, status: 'playing'}},
      ['detail-back ← Back', 'detail-primary-btn ■ Stop', ...toolsOff, 'detail-primary-bar-btn ■ Stop'],
      'v1.2 · PC',
    ],
    [
      'an update the tier allows, with patch notes',
      {game: {patchNotes: 'Notes'}, view: {...installed, status: 'update-available', installedVersion: '1.1'}},
      [
        'detail-back ← Back',
        'detail-primary-btn ▶ Play',
        'detail-update-btn ⬆ Update available',
        'detail-notes-btn Patch notes',
        ...tools,
        'detail-primary-bar-btn ▶ Play',
      ],
      'Installed v1.1 · v1.2 available · PC',
    ],
    [
      'an update above the member\'s tier',
      {
        game: {unlocked: false, requiredTier: 10},
        view: {...installed, status: 'update-available', installedVersion: '1.1'},
      },
      [
        'detail-back ← Back',
        'detail-primary-btn ▶ Play',
        'detail-upgrade-update-btn ⬆ Upgrade to $10',
        ...tools,
        'detail-primary-bar-btn ▶ Play',
      ],
      'Installed v1.1 · v1.2 needs $10 tier · PC',
    ],
    [
      'a newer build waits at a higher tier',
      {game: {pending: {version: '1.3', unlockTier: 20, unlocksAt: null}, olderRelease: true}},
      [
        'detail-back ← Back',
        'detail-pending-upgrade-btn ⬆ Upgrade to $20',
        'detail-primary-btn ⬇ Install v1.2',
        'whatsnew-upgrade-btn ⬆ Upgrade to $20 to unlock',
        'install-target-btn Change',
        'locate-btn Locate existing files',
        ...toolsOff,
        'detail-primary-bar-btn ⬇ Install v1.2',
      ],
      'v1.2 · older release · PC',
    ],
    [
      'the mobile build: no install location or file tools',
      {view: {status: 'paused'}, page: {mobile: true, platform: 'android'}},
      [
        'detail-back ← Back',
        'detail-primary-btn ▶ Resume',
        'detail-pause-btn Pause (off)',
        'detail-cancel-btn Cancel',
        'detail-primary-bar-btn ▶ Resume',
      ],
      'v1.2 · PC',
    ],
  ];
  for (const [name, over, want, line] of cases) {
    const markup = detailMarkup(state(over));
    assert.deepEqual(buttons(markup), want, name);
    assert.equal(textOf(markup, 'tagline'), line, name);
    assert.equal(markup.includes('class="platform-picker"'), over?.page?.mobile !== true, name);
  }
});

test('the install bar shows the progress, the last failure and where the game is or would go', () => {
  const cases: Array<[string, Parameters<typeof state>[0], RegExp[]]> = [
    ['not installed', {}, [/Install location<\/span><code class="path" title="\/games\/QuillmossGames"/]],
    [
      'installed where the member located it',
      {view: installed},
      [/Install path<\/span><code class="path" title="\/mine\/moss"/],
    ],
    [
      'installed, its folder not recorded',
      {view: {...installed, installPath: undefined}},
      [/Install path<\/span><code class="path" title="\/games\/QuillmossGames\/moss"/],
    ],
    ['paused before any progress', {view: {status: 'paused'}}, [/data-progress-line="moss">Paused</]],
    [
      'installing',
      {view: {status: 'downloading', progress: {done: 1, total: 4}}},
      [/data-progress-line="moss">25% · 1 B \/ 4 B</],
    ],
    ['a failed install', {view: {error: 'disk full'}}, [/class="bar-error failure"/, /disk full/]],
  ];
  for (const [name, over, want] of cases) {
    const markup = detailMarkup(state(over));
    for (const pattern of want) assert.match(markup, pattern, name);
  }
  assert.doesNotMatch(detailMarkup(state({view: installed})), /data-progress-bar/, 'no bar when nothing runs');
});

test('two or more builds give a "Version" choice with the chosen one selected, else the first', () => {
  const targets = [
    {exe: 'moss-32.exe', arch: 'x86', label: '32-bit'},
    {exe: 'moss.exe', arch: 'x64', label: '64-bit'},
  ];
  const selected = (launchExe?: string) =>
    detailMarkup(state({view: {...installed, launchExe}, page: {targets}})).match(/<option value="([^"]+)" selected>/)?.[1];
  assert.equal(selected('moss.exe'), 'moss.exe');
  assert.equal(selected('gone.exe'), 'moss-32.exe');
  assert.equal(selected(undefined), 'moss-32.exe');
  assert.doesNotMatch(detailMarkup(state({view: installed, page: {targets: targets.slice(1)}})), /arch-select/);
});

test('the platform picker marks the platform browsed, those installed, and those without a build', () => {
  const markup =
    detailMarkup(state({game: {platforms: {pc: true, mac: true}}, page: {platform: 'mac', installedOn: ['pc']}}));
  const segs =
    [...markup.matchAll(/<button type="button" class="(seg[^"]*)" data-platform="(\w+)" title="([^"]*)"( disabled)?>/g)].map(
      ([, cls, id, title, off]) => `${id} ${cls} "${title}"${off ? ' (off)' : ''}`,
    );
  assert.deepEqual(segs, [
    'pc seg "PC — installed"',
    'mac seg active "Mac"',
    'android seg "Android — not available" (off)',
  ]);
  assert.equal(markup.match(/seg-dot/g)?.length, 1);
});

test('every text of a hostile record is escaped and no picture address is written into the page', () => {
  const hostile = `"><img src=x onerror=alert(1)><script>alert('x')</script>`;
  const markup = detailMarkup(state({
    game: {
      title: hostile,
      version: `1.2${hostile}`,
      description: hostile,
      changelog: hostile,
      banner: `https://cdn.test/b.png${hostile}`,
      cover: 'javascript:alert(1)',
      screenshots: ['https://cdn.test/s.png', 'javascript:alert(2)'],
      storeLinks: [{name: hostile, url: 'https://shop.test'}],
      pending: {version: `2.0${hostile}`, unlockTier: 9, unlocksAt: null},
    },
    view: {...installed, installPath: hostile, error: hostile},
    page: {
      upcoming: {version: hostile, tier: 5, secondsUntil: 7200},
      targets: [
        {exe: hostile, arch: 'x', label: hostile},
        {exe: 'b', arch: 'y', label: 'B'},
      ],
    },
  }));
  assert.doesNotMatch(markup, /<script/i);
  assert.doesNotMatch(markup, /<img src=x/i);
  assert.doesNotMatch(markup, /javascript:|cdn\.test/i);
  assert.match(markup, /&lt;script&gt;/);
  // One screenshot is usable, so one picture slot; the other address is dropped.
  assert.equal(markup.match(/data-shot=/g)?.length, 1);
});
