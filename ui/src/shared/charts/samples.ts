// The measurement window shared by every chart of the page: plain column arrays that the
// measurement events append to, a version number that goes up with every change, and the watchers
// told of each change. Nothing here goes through React state: batches arrive twenty times a second
// per motor, and re-rendering the page for each would cost far more than drawing the charts.

import type { Sample } from '../../api/types';

export type SampleField = 'pos' | 'vel' | 'trq';

export class SampleBuffer {
  /** Sample times in seconds since the back end started. */
  readonly t: number[] = [];
  readonly pos: number[] = [];
  readonly vel: number[] = [];
  readonly trq: number[] = [];
  /** Goes up by one on every change. */
  version = 0;
  readonly windowSecs: number;
  /**
   * Samples pushed since the buffer last started empty (a clear, or a batch back in time), of which
   * the columns hold the last `length`: what a reader has taken in already is told by this count, not
   * by times, which a fast stream repeats.
   */
  pushed = 0;
  /** Goes up by one whenever the buffer starts empty again. */
  generation = 0;
  private readonly watchers = new Set<() => void>();

  constructor(windowSecs = 10) {
    this.windowSecs = windowSecs;
  }

  get length(): number {
    return this.t.length;
  }

  /** The newest sample, or null when the buffer is empty. */
  last(): Sample | null {
    const i = this.t.length - 1;
    if (i < 0) return null;
    return { t: this.t[i]!, pos: this.pos[i]!, vel: this.vel[i]!, trq: this.trq[i]! };
  }

  /** Calls `watcher` after every change until the returned function is called. */
  watch(watcher: () => void): () => void {
    this.watchers.add(watcher);
    return () => void this.watchers.delete(watcher);
  }

  /** Adds one batch of measurements and drops what has fallen out of the window. */
  push(samples: readonly Sample[]): void {
    const first = samples[0];
    if (!first) return;
    // A batch older than the newest stored sample starts a new time base; kept together with the
    // old samples it would draw a line back across the chart, so the old ones go.
    const lastT = this.t.at(-1);
    if (lastT !== undefined && first.t < lastT) this.startEmpty();
    for (const s of samples) {
      this.t.push(s.t);
      this.pos.push(s.pos);
      this.vel.push(s.vel);
      this.trq.push(s.trq);
    }
    this.pushed += samples.length;
    const cutoff = this.t[this.t.length - 1]! - this.windowSecs;
    let drop = 0;
    while (drop < this.t.length && this.t[drop]! < cutoff) drop++;
    this.truncate(drop);
    this.changed();
  }

  clear(): void {
    this.startEmpty();
    this.changed();
  }

  private startEmpty(): void {
    this.truncate(this.t.length);
    this.pushed = 0;
    this.generation++;
  }

  private changed(): void {
    this.version++;
    for (const watcher of [...this.watchers]) watcher();
  }

  private truncate(count: number): void {
    if (count === 0) return;
    this.t.splice(0, count);
    this.pos.splice(0, count);
    this.vel.splice(0, count);
    this.trq.splice(0, count);
  }
}

/**
 * The x range a chart of this buffer shows: the last windowSecs seconds up to the newest sample,
 * and 0 to windowSecs until that much time has passed.
 */
export function xRange(buffer: SampleBuffer): { min: number; max: number } {
  const lastT = buffer.t.at(-1) ?? 0;
  return { min: Math.max(0, lastT - buffer.windowSecs), max: Math.max(lastT, buffer.windowSecs) };
}
