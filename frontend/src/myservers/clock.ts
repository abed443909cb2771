// The one clock of the own-server screens: every wait, poll and countdown goes through it, so a test
// drives them all by driving the page's timers (fake timers in unit tests, page.clock in the browser).
export interface Clock {
  now(): number;
  /** Runs `fn` once after `ms`; the returned function cancels it. */
  after(ms: number, fn: () => void): () => void;
}

export const systemClock: Clock = {
  now: () => Date.now(),
  after(ms, fn) {
    const id = setTimeout(fn, ms);
    return () => clearTimeout(id);
  },
};

/** One pending wait at a time: setting a new one cancels the old. */
export class Timer {
  private cancel: (() => void) | undefined;
  constructor(private readonly clock: Clock) {}

  set(ms: number, fn: () => void): void {
    this.clear();
    this.cancel = this.clock.after(ms, () => {
      this.cancel = undefined;
      fn();
    });
  }

  clear(): void {
    this.cancel?.();
    this.cancel = undefined;
  }

  get pending(): boolean {
    return this.cancel !== undefined;
  }
}
