// The sign-in screen: pairing the launcher with the member's web account. `PairingFlow` is the
// state machine (idle, opening, waiting, unsaved) and talks to the page only through the seams it
// is given (bridge, storage, opener, timer, wake-up handlers, render), so it runs in node's test
// runner; `pairingScreen` is the page's screen around it.

import picture from './assets/quillmoss.png';
import {nativeBridge, openUrl, type Bridge} from './bridge';
import {errorText} from './error-text';
import type {KeyValueStore} from './store';
import {escapeHtml} from './text';

export const PAIR_CODE_KEY = 'qmx_pair_code';
// The pairing page's address, kept beside the code so that "Reopen page" works after a restart.
export const PAIR_URL_KEY = 'qmx_pair_url';
export const POLL_MS = 2000;
// A pair_check unanswered for this long no longer holds back the next one (the native side ends
// dead connections on its own; this keeps the polling going meanwhile).
export const CHECK_STALL_MS = 15_000;

export type PairingState =|{
  kind: 'idle';
  status?: string
}
|{kind: 'opening'}|{
  kind: 'waiting';
  code: string;
  url: string|null;
  // Why the pairing page could not be opened: the screen then shows its address and the code for
  // the member to open by hand, and the wait goes on.
  unopened?: string
}
// Signed in for this session only: the system keyring refused the sign-in with this text. The page
// reloads into the launcher when the member has read it.
|{
  kind: 'unsaved';
  error: string
};

export interface PairingSeams {
  bridge: Bridge;
  storage: KeyValueStore;
  openUrl(url: string): Promise<void>;
  // Starts a repeating timer; the answer stops it.
  every(ms: number, tick: () => void): () => void;
  // Calls `wake` when the window gains focus or the page becomes visible; the answer stops that.
  onWake(wake: () => void): () => void;
  // Whether the page is visible now.
  visible(): boolean;
  // The time in milliseconds.
  now(): number;
  render(state: PairingState): void;
  // Runs once the pairing has completed (the page reloads).
  onSuccess(): void;
}

function waiting(code: string, url: string|null, unopened: string|undefined): PairingState {
  return unopened === undefined ? {kind: 'waiting', code, url} : {kind: 'waiting', code, url, unopened};
}

export class PairingFlow {
  state: PairingState = {kind: 'idle'};
  private stopTimer: (() => void)|null = null;
  private stopWake: (() => void)|null = null;
  // One `pair_check` at a time: a tick or a wake-up while one waits for its answer does nothing,
  // until that one has waited `CHECK_STALL_MS`.
  private checking: {since: number}|null = null;
  private done = false;

  constructor(private readonly seams: PairingSeams) {}

  // On entry: a code left by a pairing that was waiting when the launcher closed resumes waiting.
  start(): void {
    const code = this.read(PAIR_CODE_KEY);
    if (code) this.wait(code, this.read(PAIR_URL_KEY));
    else this.idle();
  }

  // "Log in with Patreon / SubscribeStar".
  async begin(): Promise<void> {
    if (this.state.kind !== 'idle') return;
    this.show({kind: 'opening'});
    let code: string, url: string;
    try {
      [code, url] = await this.seams.bridge.invoke<[string, string]>('pair_begin');
      this.seams.storage.setItem(PAIR_CODE_KEY, code);
      this.seams.storage.setItem(PAIR_URL_KEY, url);
    } catch (e) {
      this.forget();
      this.idle(`Couldn't start sign-in: ${errorText(e)}`);
      return;
    }
    // The pairing has started whether or not a browser opens: without one, the member opens the
    // page by hand and the wait is the same.
    const unopened = await this.open(url);
    this.wait(code, url, unopened);
  }

  // "Reopen page"; the screen shows the page's address while it cannot be opened.
  async reopen(): Promise<void> {
    if (this.state.kind !== 'waiting' || !this.state.url) return;
    const {code, url} = this.state;
    const unopened = await this.open(url);
    if (this.state.kind === 'waiting' && this.state.code === code && this.state.unopened !== unopened)
      this.show(waiting(code, url, unopened));
  }

  // "Continue" after a sign-in the keyring refused.
  proceed(): void {
    if (this.state.kind === 'unsaved') this.seams.onSuccess();
  }

  // "Cancel": forget the code; the next attempt starts a new pairing.
  cancel(): void {
    this.forget();
    this.idle();
  }

  // One poll; polling goes on until the service confirms, whatever it answers meanwhile.
  async check(): Promise<void> {
    if (this.state.kind !== 'waiting' || this.done) return;
    const now = this.seams.now();
    if (this.checking && now - this.checking.since < CHECK_STALL_MS) return;
    const code = this.state.code;
    const mine = {since: now};
    this.checking = mine;
    // true: signed in; a text: signed in for this session, the keyring having refused the sign-in
    // with that text.
    let answer: unknown = false;
    try {
      answer = await this.seams.bridge.invoke<boolean|string>('pair_check', {code});
    } catch {
      answer = false;
    } finally {
      // A stalled check that answers late does not end the wait of the one that replaced it.
      if (this.checking === mine) this.checking = null;
    }
    const paired = answer === true || typeof answer === 'string';
    if (!paired || this.done || this.state.kind !== 'waiting' || this.state.code !== code) return;
    this.done = true;
    this.stopAll();
    this.forget();
    if (typeof answer === 'string') this.show({kind: 'unsaved', error: answer});
    else this.seams.onSuccess();
  }

  // The opener's failure text, or nothing when the page opened.
  private async open(url: string): Promise<string|undefined> {
    try {
      await this.seams.openUrl(url);
      return undefined;
    } catch (e) {
      return errorText(e);
    }
  }

  private wait(code: string, url: string|null, unopened?: string): void {
    this.show(waiting(code, url, unopened));
    this.startTimer();
    this.stopWake?.();
    this.stopWake = this.seams.onWake(() => {
      if (!this.seams.visible() || !this.read(PAIR_CODE_KEY)) return;
      void this.check();
      // The timer starts over, so that its next poll comes a whole interval after this one.
      this.startTimer();
    });
  }

  private startTimer(): void {
    this.stopTimer?.();
    this.stopTimer = this.seams.every(POLL_MS, () => void this.check());
  }

  private idle(status?: string): void {
    this.stopAll();
    this.show(status ? {kind: 'idle', status} : {kind: 'idle'});
  }

  private stopAll(): void {
    this.stopTimer?.();
    this.stopTimer = null;
    this.stopWake?.();
    this.stopWake = null;
  }

  private forget(): void {
    try {
      this.seams.storage.removeItem(PAIR_CODE_KEY);
      this.seams.storage.removeItem(PAIR_URL_KEY);
    } catch {
      // Nothing was stored.
    }
  }

  private read(key: string): string|null {
    try {
      return this.seams.storage.getItem(key);
    } catch {
      return null;
    }
  }

  private show(state: PairingState): void {
    this.state = state;
    this.seams.render(state);
  }
}

// The screen's markup for a state.
export function screenMarkup(state: PairingState): string {
  const head = `<img class="signin-logo" src="${picture}" alt="Quillmoss"><h1 class="signin-title">Quillmoss Launcher</h1><p class="signin-tagline">Your patron library — install, update, and play in one place.</p>`;
  if (state.kind === 'unsaved') {
    return `${head}<p class="signin-wait">You're signed in</p><p class="signin-status" id="status">Couldn't save your sign-in in the system keyring: ${
      escapeHtml(state.error)}</p><p class="muted">You stay signed in until the launcher closes; the next start will ask you to sign in again.</p><div class="signin-actions"><button type="button" class="btn primary" id="continue">Continue</button></div>`;
  }
  if (state.kind === 'waiting') {
    const reopen = state.url ? '<button type="button" class="btn ghost" id="reopen">Reopen page</button>' : '';
    const byHand = state.unopened === undefined
      ? '<p class="muted">Finish linking in your browser, then come back here.</p>'
      : `<p class="signin-status" id="status">Couldn't open your browser: ${escapeHtml(state.unopened)}</p>${
          state.url
            ? `<p class="muted">Open this address in your browser to finish linking, then come back here:</p><p class="signin-address" id="pair-url">${
                escapeHtml(state.url)}</p>`
            : ''}<p class="muted">Pairing code: <span class="signin-code" id="pair-code">${escapeHtml(state.code)}</span></p>`;
    return `${head}<p class="signin-wait">Waiting for confirmation…</p>${byHand}<div class="signin-actions">${
      reopen}<button type="button" class="btn ghost" id="cancel">Cancel</button></div>`;
  }
  const opening = state.kind === 'opening';
  const status = state.kind === 'idle' && state.status ? escapeHtml(state.status) : '';
  return `${head}<button type="button" class="btn primary signin-btn" id="pair"${opening ? ' disabled' : ''}>${
    opening ? 'Opening browser…'
            : 'Log in with Patreon / SubscribeStar'}</button><p class="muted signin-status" id="status">${status}</p>`;
}

// The sign-in screen in the root element; `onSuccess` runs once the pairing has completed.
export function pairingScreen(root: HTMLElement, onSuccess: () => void, bridge: Bridge = nativeBridge): PairingFlow {
  const flow: PairingFlow = new PairingFlow({
    bridge,
    storage: window.localStorage,
    openUrl,
    every: (ms, tick) => {
      const id = setInterval(tick, ms);
      return () => clearInterval(id);
    },
    onWake: (wake) => {
      window.addEventListener('focus', wake);
      document.addEventListener('visibilitychange', wake);
      return () => {
        window.removeEventListener('focus', wake);
        document.removeEventListener('visibilitychange', wake);
      };
    },
    visible: () => document.visibilityState === 'visible',
    now: () => Date.now(),
    render: (state) => {
      root.innerHTML = `<main class="signin" data-state="${state.kind}"><div class="signin-col">${screenMarkup(state)}</div></main>`;
      root.querySelector('#pair')?.addEventListener('click', () => void flow.begin());
      root.querySelector('#reopen')?.addEventListener('click', () => void flow.reopen());
      root.querySelector('#cancel')?.addEventListener('click', () => flow.cancel());
      root.querySelector('#continue')?.addEventListener('click', () => flow.proceed());
    },
    onSuccess,
  });
  flow.start();
  return flow;
}
