// Waiting on conditions, never on the clock: every wait ends as soon as its condition holds, and the
// time limit only decides when to give up. The limits are generous because the flows run beside the
// rest of the test suite on machines with as few as two cores.

/** The default time limit of every wait, in milliseconds (PELMORA_E2E_TIMEOUT_MS overrides it). */
export const DEFAULT_TIMEOUT_MS = Number(process.env.PELMORA_E2E_TIMEOUT_MS) || 30_000;

/** Rejects with a clear message if `promise` has not settled within `ms`. */
export function withTimeout(promise, ms, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms: ${what}`)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

/**
 * Calls `check` until it returns something other than undefined/false, and resolves with that.
 * For state that has no notification of its own (the page's DOM, a file); lines of a process are
 * waited for with Log.waitFor instead, which wakes on every new line.
 */
export async function waitUntil(check, { timeout = DEFAULT_TIMEOUT_MS, interval = 25, what = 'condition' } = {}) {
  const deadline = Date.now() + timeout;
  let lastError;
  for (;;) {
    try {
      const value = await check();
      if (value !== undefined && value !== false) return value;
    } catch (e) {
      lastError = e;
    }
    if (Date.now() >= deadline) {
      const cause = lastError ? ` (last error: ${lastError.message ?? lastError})` : '';
      throw new Error(`timed out after ${timeout} ms waiting for ${what}${cause}`);
    }
    await new Promise((r) => setTimeout(r, interval));
  }
}

/**
 * An append-only list that can be waited on: the lines a process printed, the events the page
 * received. Waiters wake on every push; closing the log (the process ended) fails the waiters at
 * once instead of letting them run into their time limit.
 */
export class Log {
  #items = [];
  #waiters = new Set();
  #closedReason = null;

  constructor(name) {
    this.name = name;
  }

  get items() {
    return this.#items;
  }

  get closed() {
    return this.#closedReason !== null;
  }

  push(item) {
    this.#items.push(item);
    for (const w of [...this.#waiters]) w.check();
  }

  /** Wakes the waiters after an item already in the list changed (a command that settled). */
  touch() {
    for (const w of [...this.#waiters]) w.check();
  }

  close(reason) {
    if (this.#closedReason !== null) return;
    this.#closedReason = reason || 'closed';
    for (const w of [...this.#waiters]) w.check();
  }

  filter(pred = () => true) {
    return this.#items.filter(pred);
  }

  /**
   * Resolves with every item matching `pred` once at least `count` of them are there (counting
   * from index `since`).
   */
  waitFor(pred, { count = 1, since = 0, timeout = DEFAULT_TIMEOUT_MS, what } = {}) {
    return new Promise((resolve, reject) => {
      const waiter = {
        check: () => {
          const found = this.#items.slice(since).filter(pred);
          if (found.length >= count) return done(null, found);
          if (this.#closedReason !== null) {
            return done(new Error(`${this.name} ended (${this.#closedReason}) while waiting for ${describe()}`));
          }
        },
      };
      const describe = () => {
        const recent = this.#items.slice(-5).map((x) => JSON.stringify(x).slice(0, 300));
        return `${what ?? 'an item'} (x${count}); last of ${this.#items.length}: ${recent.join(' | ') || 'none'}`;
      };
      const timer = setTimeout(
        () => done(new Error(`timed out after ${timeout} ms in ${this.name} waiting for ${describe()}`)),
        timeout,
      );
      const done = (err, value) => {
        clearTimeout(timer);
        this.#waiters.delete(waiter);
        if (err) reject(err);
        else resolve(value);
      };
      this.#waiters.add(waiter);
      waiter.check();
    });
  }
}
