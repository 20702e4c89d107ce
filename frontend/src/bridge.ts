// The page's way to the native side. The window shell injects its global objects before any of
// the page's scripts run; everything here goes through the core object's invoke channel, which
// resolves with the answer's JSON value or rejects with the error text.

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

function core(): ShellCore {
  return window.__QMX__;
}

// Runs a command of the command table, or one of the shell's own services ("plugin:...").
export function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return core().invoke(cmd, args) as Promise<T>;
}

export type Unlisten = () => Promise<void>;

// Subscribes to a native event ("install-progress", "game-exited"); the answer ends the
// subscription.
export async function listen<T>(event: string, handler: (event: ShellEvent<T>) => void): Promise<Unlisten> {
  const callback = core().transformCallback(handler as (value: never) => void);
  const eventId = await invoke<number>('plugin:event|listen', {
    event,
    target: { kind: 'Any' },
    handler: callback,
  });
  return async () => {
    core().unregisterCallback(callback);
    await invoke<null>('plugin:event|unlisten', { event, eventId });
  };
}

// Opens a web, mail or telephone address with the system's default application.
export function openUrl(url: string): Promise<void> {
  return invoke<void>('plugin:opener|open_url', { url });
}

// Shows a file or folder in the file manager.
export function revealItemInDir(path: string): Promise<void> {
  return invoke<void>('plugin:opener|reveal_item_in_dir', { paths: [path] });
}

// Asks the user for a folder; null when the dialog is cancelled.
export function pickFolder(title: string, defaultPath?: string): Promise<string | null> {
  return invoke<string | null>('plugin:dialog|open', {
    options: { directory: true, defaultPath, title },
  });
}

// The launcher's own version.
export function appVersion(): Promise<string> {
  return invoke<string>('plugin:app|version');
}
