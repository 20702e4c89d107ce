// The real launcher window (WebKitGTK) under a virtual X server, driven through WebKit's WebDriver:
// boot to the sign-in screen, a pairing the fake service completes, the shell, and the page's local
// storage kept across a restart of the launcher. Screenshots are checked by their pixels for the
// style's background and accent.

import assert from 'node:assert/strict';
import {mkdir} from 'node:fs/promises';
import path from 'node:path';
import {test} from 'node:test';
import {until} from './harness';
import {hex, near, pixel, row, startWindowWorld} from './window';

const background = hex('#14121d');
const accent = hex('#7a68f5');
const sidebarBackground = hex('#0f0d17');

type Rect = {
  x: number; y: number; width: number; height: number,
};

test('the window boots to sign-in, pairs through the service, keeps its storage across a restart and shows the shell', async () => {
  // The fake service confirms a pairing on the fourth poll.
  const world = await startWindowWorld(3);
  // The screenshots stay in the build folder for a person to look at.
  const shots = path.join(process.env.QMX_BUILD_DIR!, 'e2e-screenshots');
  await mkdir(shots, {recursive: true});
  try {
    let window = await world.openWindow();
    await window.waitFor('#pair', 60_000);
    const signIn = path.join(shots, 'window-sign-in.png');
    await window.screenshot(signIn);
    // The page's background, away from the sign-in screen's glows and its column.
    assert.ok(near(await pixel(signIn, 20, 400), background, 10), `background ${await pixel(signIn, 20, 400)}`);
    // The sign-in button starts its gradient with the accent.
    const button = await window.script<Rect>(
      'const r = document.querySelector("#pair").getBoundingClientRect(); return { x: r.x, y: r.y, width: r.width, height: r.height };',
    );
    const buttonPixel = await pixel(signIn, Math.round(button.x + 6), Math.round(button.y + button.height / 2));
    assert.ok(near(buttonPixel, accent, 24), `button ${buttonPixel}`);

    await window.click('#pair');
    await window.waitFor('#cancel');
    const code = await window.script<string|null>('return localStorage.getItem("qmx_pair_code");');
    assert.ok(code, 'the pairing code is stored');
    await until('the system browser', async () => ((await world.opened()).length ? true : undefined));
    assert.deepEqual(await world.opened(), [`https://${world.service.host}/?qmx_pair=${code}`]);

    // Closing the launcher while the pairing waits; the next launcher finds the stored code,
    // resumes waiting and the service's confirmation lands in the shell.
    await window.close();
    window = await world.openWindow();
    await window.waitFor('#cancel', 60_000);
    assert.equal(await window.script('return localStorage.getItem("qmx_pair_code");'), code);
    await window.waitFor('#sb', 60_000);
    assert.equal(await window.script('return localStorage.getItem("qmx_pair_code");'), null);

    const shell = path.join(shots, 'window-shell.png');
    await window.screenshot(shell);
    // The sidebar's own background, in the empty stretch between the navigation and the footer.
    const sidebar = await window.script<Rect>(
      'const r = document.querySelector("#sb").getBoundingClientRect(); return { x: r.x, y: r.y, width: r.width, height: r.height };',
    );
    const sidebarPixel =
      await pixel(shell, Math.round(sidebar.x + sidebar.width / 2), Math.round(sidebar.y + sidebar.height * 0.6));
    assert.ok(near(sidebarPixel, sidebarBackground, 10), `sidebar ${sidebarPixel}`);
    // The active navigation item carries the accent bar at its left edge.
    const active = await window.script<Rect|null>(
      'const a = document.querySelector("#sb .active, #sb [aria-current]"); if (!a) return null; const r = a.getBoundingClientRect(); return { x: r.x, y: r.y, width: r.width, height: r.height };',
    );
    assert.ok(active, 'an active navigation item');
    const left = await row(shell, 0, Math.round(active.y + active.height / 2), Math.round(active.x + 4));
    assert.ok(
      left.some((colour) => near(colour, accent, 24)),
      `no accent left of the active item: ${JSON.stringify(left)}`,
    );
    await window.close();
  } finally {
    await world.close();
  }
});
