// For the unit tests: a bridge whose commands are answered by functions the test gives, and whose
// events the test sends; every invocation is logged in order. A command without an answer rejects
// as the native dispatcher does for an unknown name.

import type {Bridge, Unlisten} from './bridge';
import type {KeyValueStore} from './store';

export type Answer = (args: Record<string, unknown>) => unknown;

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

export class FakeBridge implements Bridge {
  calls: Call[] = [];
  private listeners = new Map<string, Set<(payload: unknown) => void>>();

  constructor(public answers: Record<string, Answer> = {}) {}

  async invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    this.calls.push({cmd, args});
    const answer = this.answers[cmd];
    if (!answer) throw `Command ${cmd} not found`;
    return (await answer(args)) as T;
  }

  async listen<T>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    const h = handler as (payload: unknown) => void;
    set.add(h);
    return async () => { set?.delete(h); };
  }

  emit(event: string, payload: unknown): void {
    for (const handler of this.listeners.get(event) ?? []) handler(payload);
  }

  // The commands sent so far, by name.
  sent(cmd?: string): Call[] {
    return cmd ? this.calls.filter((c) => c.cmd === cmd) : this.calls;
  }

  names(): string[] {
    return this.calls.map((c) => c.cmd);
  }
}

// A promise the test settles by hand (a native command that is still running).
export class Deferred<T = unknown> {
  promise: Promise<T>;
  resolve!: (value: T) => void;
  reject!: (reason: unknown) => void;
  constructor() {
    this.promise = new Promise<T>((resolve, reject) => {
      this.resolve = resolve;
      this.reject = reject;
    });
  }
}

export class MemoryStorage implements KeyValueStore {
  items = new Map<string, string>();
  getItem(key: string): string|null {
    return this.items.get(key) ?? null;
  }
  setItem(key: string, value: string): void {
    this.items.set(key, String(value));
  }
  removeItem(key: string): void {
    this.items.delete(key);
  }
}

// Lets every pending promise callback run.
export async function settle(): Promise<void> {
  for (let i = 0; i < 20; i++) await Promise.resolve();
  await new Promise((resolve) => setTimeout(resolve, 0));
}
