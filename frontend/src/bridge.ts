// The page's way to the native side, and the only module that touches `window.__QMX__`. The window
// shell injects that object before any of the page's scripts run; everything goes through its
// invoke channel, which resolves with the answer's JSON value or rejects with the error text.
//
// The rest of the front end takes a `Bridge` (invoke + listen) as a parameter, so the store, the
// pairing screen and the update flow run in node's test runner against a fake of these two calls.

import {errorText} from './error-text';

export interface ShellEvent<T> {
  event: string;
  id: number;
  payload: T;
}

interface ShellCore {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  transformCallback(callback: (value: never) => void, once?: boolean): number;
  unregisterCallback(id: number): void;
}

declare global {
  interface Window {
    __QMX__: ShellCore;
  }
}

export type Unlisten = () => Promise<void>;

// The two calls the store and the flows need from the native side.
export interface Bridge {
  // Runs a command of the command table; rejects with the command's error text.
  invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  // Subscribes to a native event ("install-progress", "game-exited") with the payload alone.
  listen<T>(event: string, handler: (payload: T) => void): Promise<Unlisten>;
}

function core(): ShellCore {
  return window.__QMX__;
}

// Runs a command of the command table, or one of the shell's own services ("plugin:..."). A
// rejection always carries a text: the native side rejects with one, and anything else (an
// exception of the channel itself) is turned into its message.
export function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  let pending: Promise<unknown>;
  try {
    pending = core().invoke(cmd, args);
  } catch (e) {
    return Promise.reject(errorText(e));
  }
  return (pending as Promise<T>).catch((e: unknown) => { throw errorText(e); });
}

// Subscribes to a native event; the answer ends the subscription.
export async function listen<T>(event: string, handler: (event: ShellEvent<T>) => void): Promise<Unlisten> {
  const callback = core().transformCallback(handler as (value: never) => void);
  const eventId = await invoke<number>('plugin:event|listen', {
    event,
    target: {kind: 'Any'},
    handler: callback,
  });
  return async () => {
    core().unregisterCallback(callback);
    await invoke<null>('plugin:event|unlisten', {event, eventId});
  };
}

// The page's bridge to the real native side.
export const nativeBridge: Bridge = {
  invoke,
  listen: <T>(event: string, handler: (payload: T) => void) => listen<T>(event, (e) => handler(e.payload)),
};

// Opens a web, mail or telephone address with the system's default application.
export function openUrl(url: string): Promise<void> {
  return invoke<void>('plugin:opener|open_url', {url});
}

// Shows a file or folder in the file manager.
export function revealItemInDir(path: string): Promise<void> {
  return invoke<void>('plugin:opener|reveal_item_in_dir', {paths: [path]});
}

// Asks the user for a folder; null when the dialog is cancelled.
export function pickFolder(title: string, defaultPath?: string): Promise<string|null> {
  return invoke<string|null>('plugin:dialog|open', {
    options: {directory: true, defaultPath, title},
  });
}

// The launcher's own version.
export function appVersion(): Promise<string> {
  return invoke<string>('plugin:app|version');
}

// The user's home folder, under which the default install root lives.
export function homeDir(): Promise<string> {
  return invoke<string>('plugin:path|home_dir');
}
