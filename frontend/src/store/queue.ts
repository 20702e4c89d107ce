// Runs installs strictly one after another, in the order they were queued.
export class InstallQueue {
  items: string[] = [];
  active: string|null = null;
  private activeRun: Promise<void>|null = null;
  private again = new Set<string>();

  constructor(private readonly runOne: (key: string) => Promise<void>) {}

  // Appends a key unless it is active or already waiting.
  add(key: string): void {
    if (this.active === key || this.items.includes(key)) return;
    this.items.push(key);
    this.pump();
  }

  // Drops a waiting key; the active one is not affected.
  remove(key: string): void {
    this.items = this.items.filter((k) => k !== key);
    this.again.delete(key);
  }

  // Queues the active key once more when its run has ended (a Resume pressed while the paused
  // install is still stopping).
  addWhenDone(key: string): void {
    if (this.active === key) this.again.add(key);
    else this.add(key);
  }

  isQueued(key: string): boolean {
    return this.items.includes(key);
  }

  queued(): string[] {
    return [...this.items];
  }

  // Resolves once the key's running install has ended (at once when it is not running).
  async finished(key: string): Promise<void> {
    if (this.active === key && this.activeRun) await this.activeRun;
  }

  pump(): void {
    if (this.active !== null) return;
    const key = this.items.shift();
    if (key === undefined) return;
    this.active = key;
    const run = (async () => {
      try {
        await this.runOne(key);
      } catch {
        // runOne keeps its own failures; the queue only needs to go on.
      }
    })();
    this.activeRun = run.then(() => {
      this.active = null;
      this.activeRun = null;
      if (this.again.delete(key)) this.items.push(key);
      this.pump();
    });
  }
}
