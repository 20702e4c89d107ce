// Pictures from records are never written into markup: a view's markup holds an empty slot, and
// the address is set on the element through the DOM once the markup is placed, and only when it is
// an http(s) address (`safeImageUrl`). A picture that fails to load is hidden, uncovering the
// placeholder art behind it.

import {safeImageUrl} from './text';

const slots = new Map<string, string>();
let nextSlot = 1;

function slot(url: string): string {
  const id = String(nextSlot++);
  slots.set(id, url);
  return id;
}

// An <img> for a picture address, or the empty text when the address is not usable. `attrs` is
// markup the caller builds (classes, alternative text already escaped).
export function pictureImg(url: string|null|undefined, attrs = '', lazy = true): string {
  const safe = safeImageUrl(url);
  if (!safe) return '';
  return `<img data-qmx-pic="${slot(safe)}"${lazy ? ' loading="lazy"' : ''} ${attrs}>`;
}

// An attribute that gives an element a background picture once placed, or the empty text.
export function backgroundAttr(url: string|null|undefined): string {
  const safe = safeImageUrl(url);
  return safe ? ` data-qmx-bg="${slot(safe)}"` : '';
}

// Sets the pictures of markup that has just been placed under `root`.
export function applyPictures(root: ParentNode): void {
  root.querySelectorAll<HTMLImageElement>('img[data-qmx-pic]').forEach((img) => {
    const url = slots.get(img.dataset.qmxPic ?? '');
    slots.delete(img.dataset.qmxPic ?? '');
    img.removeAttribute('data-qmx-pic');
    if (!url) return;
    img.addEventListener('error', () => img.classList.add('broken'), {once: true});
    img.src = url;
  });
  root.querySelectorAll<HTMLElement>('[data-qmx-bg]').forEach((el) => {
    const url = slots.get(el.dataset.qmxBg ?? '');
    slots.delete(el.dataset.qmxBg ?? '');
    el.removeAttribute('data-qmx-bg');
    // A CSS string with quotes and backslashes escaped; the address has no white space.
    if (url) el.style.backgroundImage = `url(${JSON.stringify(url)})`;
  });
}

// Places markup into an element and sets its pictures.
export function renderInto(el: HTMLElement, html: string): void {
  el.innerHTML = html;
  applyPictures(el);
}
