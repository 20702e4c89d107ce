// A folder path in a view: cut to its box, whole on hover, and a button that copies it.

import {escapeHtml} from '../text';

// The path (its whole text as the hover title) and its copy button; `attrs` go on the path.
export function pathMarkup(path: string, attrs = ''): string {
  const text = escapeHtml(path);
  return `<code class="path" title="${text}"${attrs}>${text}</code><button type="button" class="btn ghost small copy-path" data-copy-path="${
    text}" title="Copy the full path">Copy</button>`;
}

// The asynchronous clipboard first; where the page may not use it (no secure context, or the web
// view refuses it), the older copy command on a selected, out-of-sight text field, which both
// engines allow during a click.
export async function copyText(text: string): Promise<boolean> {
  try {
    if (navigator.clipboard?.writeText) {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch {
    // Refused: try the copy command below.
  }
  const field = document.createElement('textarea');
  field.value = text;
  field.setAttribute('readonly', '');
  field.style.position = 'fixed';
  field.style.left = '-9999px';
  document.body.append(field);
  field.select();
  let copied = false;
  try {
    copied = document.execCommand('copy');
  } catch {
    copied = false;
  }
  field.remove();
  return copied;
}

const COPIED_MS = 1500;

// Copies on a click of any path's button inside `root`. When nothing could be copied the path is
// selected, so that the member can copy it with the keyboard. Answers the unbinding.
export function bindCopyPath(root: HTMLElement): () => void {
  const onClick = async (e: MouseEvent) => {
    const button = (e.target as Element | null)?.closest<HTMLButtonElement>('[data-copy-path]');
    if (!button || !root.contains(button)) return;
    const path = button.dataset.copyPath ?? '';
    if (await copyText(path)) {
      button.textContent = 'Copied';
      setTimeout(() => { button.textContent = 'Copy'; }, COPIED_MS);
      return;
    }
    const code = button.previousElementSibling;
    if (code) window.getSelection()?.selectAllChildren(code);
    button.textContent = 'Press Ctrl+C';
  };
  root.addEventListener('click', onClick);
  return () => root.removeEventListener('click', onClick);
}
