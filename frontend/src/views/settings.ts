// Settings: the default install folder, scanning for installed games, the account, the update
// check, clearing remembered state and the launcher's version.

import {appVersion, pickFolder} from '../bridge';
import {errorText} from '../error-text';
import {confirmModal, showMessage} from '../modal';
import {renderInto} from '../pictures';
import {showView, tierChipText, viewHeader, type ViewEnv} from '../shell';
import {INSTALL_DIR_KEY} from '../store';
import {escapeHtml} from '../text';
import {AUTOUPDATE_KEY, updateCheck} from '../update';
import {recordsUnder, scanMessage} from './rules/lists';
import {clearCachedState} from './rules/settings';
import {bindCopyPath, pathMarkup} from './path';

function storage(): Storage|null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

export function showSettings(env: ViewEnv): void {
  const {main, store} = env;
  env.setActive('settings');
  let version = 'v…';

  const section = (title: string, body: string) =>
    `<section class="settings-card"><h2 class="settings-title">${escapeHtml(title)}</h2>${body}</section>`;

  const render = (first: boolean) => {
    const me = env.page.me;
    const autoOn = storage()?.getItem(AUTOUPDATE_KEY) !== '0';
    const tierChip = escapeHtml(tierChipText(me.tier));
    const checked = autoOn ? ' checked' : '';
    const sections = [
      section(
        'Default install location',
        `<div class="settings-row"><div class="path-box">${pathMarkup(store.defaultInstallRoot(), ' id="install-dir"')}</div><button type="button" class="btn ghost" id="change-dir-btn">Change</button></div>`,
      ),
      section(
        'Library',
        `<div class="settings-row"><p class="muted">Scan your install folder for games already on disk.</p><button type="button" class="btn ghost" id="scan-btn">Scan for installed games</button></div>`,
      ),
      section(
        'Account',
        `<div class="settings-row"><div class="account-who"><span class="account-name">${escapeHtml(me.name)}</span><span class="tier-chip">${tierChip}</span></div></div>` +
          `<div class="settings-row"><p class="muted">Sign out of this device.</p><button type="button" class="btn danger" id="settings-logout-btn">Log out</button></div>`,
      ),
      section(
        'Auto-update',
        `<div class="settings-row"><label class="switch-row"><input type="checkbox" class="switch" id="autoupdate-toggle"${checked}><span>Check for updates on launch</span></label>` +
          `<button type="button" class="btn ghost" id="check-update-btn">Check now</button></div>`,
      ),
      section(
        'Clear cache',
        `<div class="settings-row"><p class="muted">Resets launcher-tracked state. Does not delete game files.</p><button type="button" class="btn ghost" id="clear-cache-btn">Clear cache</button></div>`,
      ),
      section(
        'About',
        `<div class="settings-row"><span>Quillmoss Launcher</span><span class="muted" id="app-version">${escapeHtml(version)}</span></div>`,
      ),
    ];
    const header = viewHeader('Settings', 'Launcher preferences, library tools, and your account.');
    const html = `<section class="view view-settings">${header}<div class="settings">\n${sections.join('\n')}\n</div></section>`;
    if (first) showView(main, html);
    else renderInto(main, html);
    bind();
  };

  const on = (id: string, handler: () => void) => main.querySelector(`#${id}`)?.addEventListener('click', handler);

  const bind = () => {
    on('change-dir-btn', async () => {
      const chosen = await pickFolder('Choose default install location', store.defaultInstallRoot()).catch(() => null);
      const path = chosen?.trim();
      if (!path) return;
      storage()?.setItem(INSTALL_DIR_KEY, path);
      render(false);
    });
    on('scan-btn', async () => {
      let chosen: string|null;
      try {
        chosen = await pickFolder('Choose a folder to scan for installed games', store.defaultInstallRoot());
      } catch (e) {
        showMessage('Scan failed', errorText(e));
        return;
      }
      const root = chosen?.trim();
      if (!root) return;
      let found: number;
      try {
        found = await store.rescanInto(root);
      } catch (e) {
        showMessage('Scan failed', errorText(e));
        return;
      }
      // The records found in the scanned folder, not the size of the whole index; a scan the
      // native side rejected found nothing.
      const count = found === 0 ? 0 : recordsUnder([...store.records.values()], root);
      render(false);
      env.setActive('settings');
      showMessage('Scan complete', scanMessage(count));
    });
    on('settings-logout-btn', () => env.logout());
    main.querySelector<HTMLInputElement>('#autoupdate-toggle')?.addEventListener('change', (e) => {
      storage()?.setItem(AUTOUPDATE_KEY, (e.target as HTMLInputElement).checked ? '1' : '0');
    });
    on('check-update-btn', () => void updateCheck(false));
    on('clear-cache-btn', async () => {
      const ok = await confirmModal(
        'Clear cache?',
        'Resets launcher-tracked state (installed list, filters). Your downloaded game files are NOT deleted.',
        'Clear',
      );
      if (!ok) return;
      const s = storage();
      if (s) clearCachedState(s);
      showMessage('Cache cleared', 'Launcher-tracked state has been reset.');
    });
  };

  env.scope.add(bindCopyPath(main));
  render(true);
  const generation = env.scope.generation;
  appVersion().then(
    (v) => {
      version = `v${v}`;
      const el = main.querySelector<HTMLElement>('#app-version');
      if (env.scope.isCurrent(generation) && el) el.textContent = version;
    },
    () => {
      // The version line keeps "v…".
    },
  );
}
