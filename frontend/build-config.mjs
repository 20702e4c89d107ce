// What the page build and the test build share: the settings the front end takes from
// config/app.json at build time.
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

export async function buildDefines() {
  const config = JSON.parse(await readFile(path.join(here, '..', 'config', 'app.json'), 'utf8'));
  const pages = config.membershipPages ?? {};
  for (const key of ['patreon', 'subscribestar', 'site']) {
    if (typeof pages[key] !== 'string' || !/^https:\/\//.test(pages[key]))
      throw new Error(`config/app.json: membershipPages.${key} must be an https address`);
  }
  const membership = { patreon: pages.patreon, subscribestar: pages.subscribestar, site: pages.site };
  return { __QMX_MEMBERSHIP_PAGES__: JSON.stringify(membership) };
}
