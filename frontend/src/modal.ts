// Modal dialogs: message, markup, confirm, the lightbox and the update dialogs' frame. Every modal
// is a full-window overlay holding a dialog box; it fades in on the next animation frame and is
// removed 160 ms after it starts to fade out. Titles and texts are plain text (escaped here);
// only the markup modal takes markup, which its caller builds from escaped texts.

import {pictureImg, applyPictures} from './pictures';
import {escapeHtml} from './text';

export const MODAL_FADE_MS = 160;

export interface ModalHandle {
  overlay: HTMLElement;
  box: HTMLElement;
  close(): void;
}

export interface ModalOptions {
  kind: string;
  body: string;
  small?: boolean;
  // Escape and a click outside close it (not for the update's progress).
  dismissable?: boolean;
  // Shown at once, without the fade-in.
  immediate?: boolean;
  className?: string;
  onClose?: () => void;
}

export function openModal(options: ModalOptions): ModalHandle {
  const overlay = document.createElement('div');
  overlay.className = `modal-overlay${options.className ? ' ' + options.className : ''}`;
  overlay.dataset.modal = options.kind;
  overlay.innerHTML = `<div class="modal-box${options.small ? ' small' : ''}" role="dialog" aria-modal="true">${options.body}</div>`;
  applyPictures(overlay);
  const box = overlay.firstElementChild as HTMLElement;
  let closed = false;
  // Escape closes the topmost open modal only (a message over the update prompt, say).
  const onKey = (e: KeyboardEvent) => {
    if (e.key !== 'Escape') return;
    const open = document.querySelectorAll('.modal-overlay:not(.closing)');
    if (open[open.length - 1] === overlay) close();
  };
  function close(): void {
    if (closed) return;
    closed = true;
    document.removeEventListener('keydown', onKey);
    overlay.classList.remove('open');
    overlay.classList.add('closing');
    setTimeout(() => overlay.remove(), MODAL_FADE_MS);
    options.onClose?.();
  }
  if (options.dismissable !== false) {
    document.addEventListener('keydown', onKey);
    overlay.addEventListener('click', (e) => {
      if (e.target === overlay) close();
    });
  }
  document.body.appendChild(overlay);
  if (options.immediate) overlay.classList.add('open', 'instant');
  else requestAnimationFrame(() => overlay.classList.add('open'));
  return {overlay, box, close};
}

function headed(title: string, body: string): string {
  return `<div class="modal-head"><h2 class="modal-title">${escapeHtml(title)}</h2><button type="button" class="modal-close" aria-label="Close">✕</button></div><div class="modal-body">${
    body}</div>`;
}

// Dialogs that tell of work under way (a verify's "repairing…"), by what they are about: the end
// of that work closes them, so that no stale one stays open beneath the dialog that tells it.
const tagged = new Map<string, ModalHandle[]>();

export function tagModal(tag: string, modal: ModalHandle): void {
  tagged.set(tag, [...(tagged.get(tag) ?? []), modal]);
}

// Closes the dialogs tagged so that are still open (a closed one stays closed).
export function closeTagged(tag: string): void {
  const modals = tagged.get(tag) ?? [];
  tagged.delete(tag);
  for (const modal of modals) modal.close();
}

// A message: the title and a plain text (a failure's text, for example).
export function showMessage(title: string, text: string): ModalHandle {
  return showMarkup(title, `<p class="modal-text muted">${escapeHtml(text)}</p>`, 'message');
}

// A modal whose body is a service text that keeps its line breaks (patch notes, change logs),
// always inserted as escaped text.
export function showTextModal(title: string, text: string): ModalHandle {
  return showMarkup(title, `<p class="modal-text pre">${escapeHtml(text)}</p>`, 'text');
}

// A modal whose body is markup the caller built from escaped texts.
export function showMarkup(title: string, bodyHtml: string, kind = 'markup'): ModalHandle {
  const modal = openModal({kind, body: headed(title, bodyHtml)});
  modal.box.querySelector('.modal-close')?.addEventListener('click', () => modal.close());
  return modal;
}

// Answers true only for the confirm button; Cancel, Escape and a click outside answer false.
export function confirmModal(title: string, text: string, confirmLabel = 'Confirm', danger = false): Promise<boolean> {
  return new Promise((resolve) => {
    let answer = false;
    const modal = openModal({
      kind: 'confirm',
      small: true,
      body: `<h2 class="modal-title">${escapeHtml(title)}</h2><p class="modal-text muted">${escapeHtml(text)}</p><div class="modal-actions"><button type="button" class="btn ghost modal-cancel">Cancel</button><button type="button" class="btn ${
        danger ? 'danger' : 'primary'} modal-confirm">${escapeHtml(confirmLabel || 'Confirm')}</button></div>`,
      onClose: () => resolve(answer),
    });
    modal.box.querySelector('.modal-cancel')?.addEventListener('click', () => modal.close());
    modal.box.querySelector('.modal-confirm')?.addEventListener('click', () => {
      answer = true;
      modal.close();
    });
    // Enter on a dangerous question answers the harmless way.
    (modal.box.querySelector(danger ? '.modal-cancel' : '.modal-confirm') as HTMLElement | null)?.focus();
  });
}

// A picture alone on a dark overlay; a click anywhere or Escape closes it.
export function lightbox(url: string): ModalHandle|null {
  const img = pictureImg(url, 'class="lightbox-img" alt=""', false);
  if (!img) return null;
  const modal = openModal({kind: 'lightbox', className: 'lightbox', body: img});
  modal.overlay.addEventListener('click', () => modal.close());
  return modal;
}
