// The signed-in state's start and end: a page without a session shows the pairing screen, a sign-in
// the service refuses or a logout ends the session. Every change of the signed-in state reloads the
// page, which runs the boot sequence again.

import {invoke} from '../bridge';
import {errorText} from '../error-text';
import {confirmModal, showMessage} from '../modal';
import {pairingScreen} from '../signin';
import type {LibraryStore} from '../store';

export function reload(): void {
  window.location.reload();
}

// A sign-in the service no longer accepts.
export function isUnauthorized(text: string): boolean {
  return text.includes('401') || text.toLowerCase().includes('unauthorized');
}

// Whether a session could be restored; without one the pairing screen takes the page.
export async function signedIn(root: HTMLElement): Promise<boolean> {
  if (await invoke<boolean>('restore_session')) return true;
  pairingScreen(root, reload);
  return false;
}

// Ends a session the service refused and starts again at the pairing screen.
export async function signInAgain(): Promise<void> {
  await invoke('logout').catch(() => {});
  reload();
}

// Logging out while an install runs or waits would leave it writing: ask, stop it, wait for it to
// end, then log out.
export async function logout(store: LibraryStore): Promise<void> {
  if (store.hasInstallWork()) {
    const ok = await confirmModal(
      'Log out?',
      'An install is running or waiting. Logging out stops it; you can resume it after signing in again.',
      'Log out',
      true,
    );
    if (!ok) return;
    await store.stopAllInstalls();
  }
  try {
    await invoke('logout');
  } catch (e) {
    showMessage('Logout failed', errorText(e));
    return;
  }
  reload();
}
