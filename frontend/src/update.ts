// The launcher's self-update as the member sees it: say that the launcher is current, offer to
// update and restart, or point to a download (a portable installation gets a banner). The decision
// (`createUpdateFlow`) talks to the page only through the `UpdateUi` it is given, so its branches
// run in node's test runner; `updateCheck` is the page's flow with the real dialogs.

import {nativeBridge, openUrl, type Bridge} from './bridge';
import {errorText} from './error-text';
import {openModal, showMessage} from './modal';
import {escapeHtml} from './text';
import type {UpdateInfo} from './types';

export const AUTOUPDATE_KEY = 'qmx_autoupdate';

export interface UpdateUi {
  message(title: string, text: string): void;
  // Answers true for "Update & restart".
  prompt(version: string, notes: string): Promise<boolean>;
  // Shows the progress dialog; the answer closes it.
  progress(): () => void;
  banner(info: UpdateInfo): void;
}

const failedText = (e: unknown) => `${errorText(e)}\n\nYou can try again later.`;

export const STILL_CHECKING = "The launcher is still asking for updates. You'll see the answer here when it comes.";

// One check: whether the member waits for its answer, and whether it still waits for the service.
interface Check {
  loud: boolean;
  asking: boolean;
}

// The check, with at most one check or prompt at a time. A "Check now" while a check still waits
// for the service (the silent one at start, or an earlier press) says so at once and makes that
// check answer out loud; one while a prompt is open does nothing.
export function createUpdateFlow(bridge: Bridge, ui: UpdateUi): (silent: boolean) => Promise<void> {
  let running: Check|null = null;
  async function run(check: Check): Promise<void> {
    let info: UpdateInfo;
    try {
      info = await bridge.invoke<UpdateInfo>('check_update');
    } catch (e) {
      if (check.loud) ui.message('Update check failed', errorText(e));
      return;
    } finally {
      check.asking = false;
    }
    if (!info.updateAvailable) {
      if (check.loud) ui.message('Up to date', "You're running the latest launcher version.");
      return;
    }
    if (info.mode === 'android' || info.mode === 'installer') {
      if (!(await ui.prompt(info.version, info.notes))) return;
      const close = ui.progress();
      try {
        if (info.mode === 'android') {
          await bridge.invoke('perform_apk_self_update', {url: info.downloadUrl});
          close();
        } else {
          // The launcher restarts when an update is installed; an answer means there was none.
          await bridge.invoke('perform_update');
          close();
          ui.message('Up to date', "You're running the latest launcher version.");
        }
      } catch (e) {
        close();
        ui.message('Update failed', failedText(e));
      }
      return;
    }
    ui.banner(info);
  }
  return async (silent: boolean) => {
    if (running) {
      if (!silent && running.asking) {
        running.loud = true;
        ui.message('Still checking', STILL_CHECKING);
      }
      return;
    }
    const check: Check = {loud: !silent, asking: true};
    running = check;
    try {
      await run(check);
    } finally {
      running = null;
    }
  };
}

// "Update available": a small modal that answers true only for "Update & restart".
export function updatePrompt(version: string, notes: string): Promise<boolean> {
  const text = notes.trim() || 'Bug fixes and improvements.';
  return new Promise((resolve) => {
    let answer = false;
    const modal = openModal({
      kind: 'update-prompt',
      small: true,
      body: `<div class="upd-badge">↑</div><h2 class="modal-title">Update available</h2><p class="upd-line">Quillmoss Launcher <b>v${
        escapeHtml(version)}</b></p><p class="upd-notes muted">${escapeHtml(text)}</p><div class="modal-actions"><button type="button" class="btn ghost" id="upd-later">Later</button><button type="button" class="btn primary" id="upd-go">Update &amp; restart</button></div>`,
      onClose: () => resolve(answer),
    });
    modal.box.querySelector('#upd-later')?.addEventListener('click', () => modal.close());
    modal.box.querySelector('#upd-go')?.addEventListener('click', () => {
      answer = true;
      modal.close();
    });
  });
}

// "Updating…": visible at once, cannot be closed by the member.
export function updateProgressModal(): () => void {
  const modal = openModal({
    kind: 'update-progress',
    small: true,
    dismissable: false,
    immediate: true,
    body: `<div class="spinner" role="progressbar" aria-label="Updating"></div><h2 class="modal-title">Updating…</h2><p class="muted">Downloading and installing the new version.<br>The launcher will restart automatically.</p>`,
  });
  return () => modal.close();
}

// The bar at the top of the page for a portable installation; at most one exists.
export function updateBanner(info: UpdateInfo): void {
  if (document.getElementById('qmx-update-banner')) return;
  const bar = document.createElement('div');
  bar.id = 'qmx-update-banner';
  bar.className = 'update-banner';
  bar.setAttribute('role', 'status');
  const msg = document.createElement('span');
  msg.id = 'qmx-update-msg';
  msg.textContent = `Launcher v${info.version} is available.`;
  bar.appendChild(msg);
  // Without an address there is nothing to download.
  if (info.downloadUrl) {
    const dl = document.createElement('button');
    dl.type = 'button';
    dl.id = 'qmx-update-dl';
    dl.textContent = 'Download';
    dl.addEventListener('click', () => void openUrl(info.downloadUrl).catch(() => {}));
    bar.appendChild(dl);
  }
  const x = document.createElement('button');
  x.type = 'button';
  x.id = 'qmx-update-x';
  x.setAttribute('aria-label', 'Dismiss');
  x.textContent = '✕';
  x.addEventListener('click', () => bar.remove());
  bar.appendChild(x);
  document.body.insertBefore(bar, document.body.firstChild);
}

const pageUi: UpdateUi = {
  message: (title, text) => void showMessage(title, text),
  prompt: updatePrompt,
  progress: updateProgressModal,
  banner: updateBanner,
};

// The page's update check (`silent` at start; loud from Settings' "Check now").
export const updateCheck = createUpdateFlow(nativeBridge, pageUi);

// Whether the silent check runs at start.
export function autoUpdateOn(storage: Pick<Storage, 'getItem'>): boolean {
  try {
    return storage.getItem(AUTOUPDATE_KEY) !== '0';
  } catch {
    return true;
  }
}
