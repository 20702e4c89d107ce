// The loopback bridge itself: the built page loads in Chromium, invocations reach the real
// dispatcher and the shell services with the window's answer shapes, events reach the page's
// listeners, and nothing is served without the secret.

import assert from 'node:assert/strict';
import {test} from 'node:test';
import {Bridge, withLauncher} from './harness';

type Outcome = {
  ok: unknown,
}|{err: unknown};

test('the page loads and its invocations reach the real commands and shell services', async () => {
  await withLauncher(async ({open}) => {
    const page = await open();
    await page.waitForSelector('#app > *');
    const outcomes = await page.evaluate(async () => {
      const settle = (p: Promise<unknown>) => p.then(
        (ok) => ({ok}),
        (err) => ({err}),
      );
      const core = window.__QMX__;
      return {
        platform: await settle(core.invoke('os_platform')),
        session: await settle(core.invoke('restore_session')),
        member: await settle(core.invoke('get_me')),
        unknown: await settle(core.invoke('no_such_command')),
        missingArg: await settle(core.invoke('get_library', {})),
        version: await settle(core.invoke('plugin:app|version')),
        updater: await settle(core.invoke('plugin:updater|check')),
        opener: await settle(core.invoke('plugin:opener|open_url', {url: 'file:///etc/passwd'})),
      };
    });
    const expected: Record<string, Outcome> = {
      platform: {ok: 'mac'},
      session: {ok: false},
      member: {err: 'not logged in'},
      unknown: {err: 'Command no_such_command not found'},
      version: {ok: '0.8.8'},
      opener: {err: 'not allowed to open url file:///etc/passwd'},
    };
    for (const [name, outcome] of Object.entries(expected))
      assert.deepEqual(outcomes[name as keyof typeof outcomes], outcome, name);
    assert.ok(
      'err' in outcomes.missingArg && String(outcomes.missingArg.err).includes('platform'), JSON.stringify(outcomes.missingArg)
    );
    assert.ok('err' in outcomes.updater && String(outcomes.updater.err).includes('not allowed'), JSON.stringify(outcomes.updater));
  });
});

test('a pairing signs the launcher in and an install streams its progress events to the page', async () => {
  await withLauncher(async ({bridge, dirs, open}) => {
    await bridge.fake('add_game', {slug: 'pebble', title: 'Pebble', sizes: [300_000, 200_000, 1000]});
    const page = await open();
    const folder = `${dirs.home}/games/pebble`;
    const result = await page.evaluate(async (installDir) => {
      const core = window.__QMX__;
      const events: {event: string; payload: {slug: string; done: number; total: number}}[] = [];
      const handler = core.transformCallback((e: (typeof events)[number]) => events.push(e));
      await core.invoke('plugin:event|listen', {event: 'install-progress', target: {kind: 'Any'}, handler});
      const [code] = (await core.invoke('pair_begin')) as [string, string];
      const paired = await core.invoke('pair_check', {code});
      const installed = await core.invoke('install_game', {slug: 'pebble', platform: 'mac', installDir});
      const records = await core.invoke('installed_records');
      return {paired, installed, records, events};
    }, folder);
    assert.equal(result.paired, true);
    assert.ok(result.events.length > 0, 'no install-progress event reached the page');
    for (const e of result.events) assert.equal(e.event, 'install-progress');
    const last = result.events.at(-1)!.payload;
    assert.equal(last.slug, 'pebble');
    assert.equal(last.done, last.total);
    assert.deepEqual(
      (result.records as {
        slug: string;
        installPath: string
      }[]
      ).map((r) => [r.slug, r.installPath]),
      [['pebble', folder]],
    );
  });
});

test('the bridge serves nothing and runs nothing without its secret', async () => {
  await withLauncher(async ({bridge}) => {
    for (const [route, init] of [
           ['/', {}],
           ['/__qmx/init.js', {}],
           ['/__qmx/invoke', {method: 'POST', body: JSON.stringify({page: 'p', call: 1, cmd: 'logout'})}],
           ['/__test/fake', {method: 'POST', body: JSON.stringify({call: 'info'})}],
    ] as const) {
      const wrong = await Bridge.unauthenticated(bridge.url, route, {...init, headers: {'X-QMX-Secret': 'guess'}});
      assert.equal(wrong.status, 403, route);
      const none = await Bridge.unauthenticated(bridge.url, route, init);
      assert.equal(none.status, 403, route);
    }
  });
});
