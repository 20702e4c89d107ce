// The boot sequence's own screens: the loader with its hint for a boot that takes long, and the
// one line shown when the library cannot be loaded at all.

import picture from '../assets/quillmoss.png';
import {escapeHtml} from '../text';

export const BOOT_HINT_MS = 12_000;

// Shows the loader; after `BOOT_HINT_MS` it also says what to try.
export function showBootLoader(root: HTMLElement): void {
  root.innerHTML = `<main class="boot"><div class="boot-glow"><img class="boot-logo" src="${
    picture}" alt="Quillmoss"></div><p class="boot-line">Loading your library…</p><p class="boot-hint" id="boot-hint"></p></main>`;
  setTimeout(() => {
    const hint = document.getElementById('boot-hint');
    if (hint)
      hint.textContent = "Still working — if this doesn't clear, check your connection or restart the launcher.";
  }, BOOT_HINT_MS);
}

export function showBootError(root: HTMLElement, text: string): void {
  root.innerHTML = `<main class="boot-error"><p class="error-line">${escapeHtml(text)}</p></main>`;
}
