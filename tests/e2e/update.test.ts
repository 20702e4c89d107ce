// The launcher's self-update flow in the real page against the real update commands: the banner of
// a portable installation, and an installer update whose package fails its check.

import assert from 'node:assert/strict';
import {readFile, writeFile} from 'node:fs/promises';
import path from 'node:path';
import {test} from 'node:test';
import {signIn, snap} from './flows';
import {until, withLauncher} from './harness';

test('a portable installation shows the update banner at start; Download opens the address and ✕ dismisses it', async () => {
  await withLauncher(async (launcher) => {
    const {bridge, dirs, page} = launcher;
    await writeFile(path.join(dirs.install, '.portable'), '');
    await bridge.fake(
      'set_update', {version: '0.9.1', notes: 'New things', package: 'not a real package', signature: ''}
    );
    await signIn(launcher);

    const banner = page.locator('#qmx-update-banner');
    await banner.waitFor();
    assert.equal(await page.textContent('#qmx-update-msg'), 'Launcher v0.9.1 is available.');
    // A silent check of a portable installation asks nothing.
    assert.equal(await page.getByRole('dialog').count(), 0);
    await snap(page, 'update-banner');

    await page.click('#qmx-update-dl');
    const opened = await until('the download address', async () => {
      const log = await bridge.shell();
      return log.opened.length ? log.opened : undefined;
    });
    assert.equal(opened.length, 1);
    assert.match(opened[0], /^https:\/\/127\.0\.0\.1:\d+\/.+/);

    await page.click('#qmx-update-x');
    await banner.waitFor({state: 'detached'});
  });
});

test('an installer update whose package fails its check says "Update failed" and leaves the launcher as it was', async () => {
  await withLauncher(async (launcher) => {
    const {bridge, dirs, page} = launcher;
    await bridge.fake('set_update', {
      version: '0.9.2',
      notes: '  ',
      package: 'a package nobody signed',
      signature: 'untrusted comment: not a signature\nRWQ\n',
    });
    await signIn(launcher);

    const prompt = page.getByRole('dialog').filter({hasText: 'Update available'});
    await prompt.waitFor();
    assert.match((await prompt.textContent()) ?? '', /v0\.9\.2/);
    assert.match((await prompt.textContent()) ?? '', /Bug fixes and improvements\./);
    await page.click('#upd-go');

    const failed = page.getByRole('dialog').filter({hasText: 'Update failed'});
    await failed.waitFor({timeout: 30_000});
    // The native text, then the advice.
    assert.match((await failed.textContent()) ?? '', /signature[\s\S]*You can try again later\./);
    await snap(page, 'update-failed');
    await page.getByRole('dialog').filter({hasText: 'Updating…'}).waitFor({state: 'detached'});
    // The installation is as it was and the launcher did not restart.
    assert.equal(await readFile(path.join(dirs.install, 'quillmoss-launcher'), 'utf8'), '#!/bin/sh\n');
    assert.equal((await bridge.shell()).restartRequested, false);
    assert.equal(await page.locator('#sb').count(), 1);
  });
});
