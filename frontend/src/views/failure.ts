// How a failed install reads wherever it shows: the message after the failure, the game page's
// install bar and the Downloads row.

import {showMarkup, type ModalHandle} from '../modal';
import {gameKey} from '../store/rules';
import {escapeHtml} from '../text';
import type {PlatformId} from '../types';
import {describeInstallFailure} from './rules/failure';

// The sentence, the file and the technical text in a quieter details line; `cls` is the class of
// the block (its first line keeps it as the element's text start).
export function failureMarkup(text: string, cls: string): string {
  const failure = describeInstallFailure(text);
  const file = failure.file ? `<span class="failure-file">File: <code>${escapeHtml(failure.file)}</code></span>` : '';
  return `<div class="${cls} failure"><span class="failure-summary">${escapeHtml(failure.summary)}</span>${
    file}<span class="failure-details">Details: ${escapeHtml(failure.details)}</span></div>`;
}

// The tag of the verify's "repairing…" dialog of a game (`tagModal`): the end of the repair closes
// it.
export function repairTag(slug: string, platform: PlatformId): string {
  return `repair:${gameKey(slug, platform)}`;
}

export function showInstallFailure(title: string, text: string, repair = false): ModalHandle {
  const action = repair ? 'repair' : 'install';
  return showMarkup(`Couldn't ${action} ${title}`, failureMarkup(text, 'modal-text'), 'message');
}
