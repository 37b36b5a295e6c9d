// What a line chart needs of a long sample window: per pixel column only its lowest and its highest
// sample. Drawn as a line, those look exactly like all the samples of the column, so the cost of a
// drawing follows the chart's width instead of the sample rate (a 10 s window at 1 kHz is ten
// thousand samples, a chart is a few hundred pixels wide).
//
// The columns stand still in time: column k holds the samples from k to k + 1 times the seconds of a
// pixel, counted from 0, not from the window's left edge. As the window moves, a sample stays in its
// column, so a new batch changes only the newest columns and the oldest leave whole: the points are
// kept from one drawing to the next and brought up to date with what arrived, and a drawing costs
// what the batch costs, not what the window holds.

import type { SampleBuffer, SampleField } from './samples';

export class ColumnExtremes {
  /** The points to draw: times ascending, values with null for a missing one (a gap in the line). */
  readonly x: number[] = [];
  readonly y: (number | null)[] = [];
  /** Columns per second; 0 keeps every sample (no known width). */
  private perSecond = 0;
  private generation = -1;
  /** How many of the buffer's pushed samples are in the points. */
  private taken = 0;
  // The newest column's run of samples: its column (NaN when a missing value ended it), where its
  // points begin, and its lowest and highest sample with their places in the stream.
  private runColumn = Number.NaN;
  private runAt = 0;
  private lowT = 0;
  private lowV = 0;
  private lowSeq = 0;
  private highT = 0;
  private highV = 0;
  private highSeq = 0;

  /**
   * Brings the points up to date with column `field` of the buffer, for a chart `columns` pixels wide
   * showing the buffer's window.
   */
  update(buffer: SampleBuffer, field: SampleField, columns: number): void {
    const perSecond = columns > 0 ? columns / buffer.windowSecs : 0;
    const first = buffer.pushed - buffer.length;
    if (buffer.generation !== this.generation || perSecond !== this.perSecond || this.taken < first) {
      this.x.length = 0;
      this.y.length = 0;
      this.runColumn = Number.NaN;
      this.perSecond = perSecond;
      this.generation = buffer.generation;
      this.taken = first;
    }
    const t = buffer.t;
    const values = buffer[field];
    for (let i = this.taken - first; i < t.length; i++) this.take(t[i]!, values[i], first + i);
    this.taken = buffer.pushed;
    this.dropBefore(buffer, values, first);
  }

  private column(t: number): number {
    return Math.floor(t * this.perSecond);
  }

  private take(t: number, v: number | null | undefined, seq: number): void {
    if (v === null || v === undefined) {
      this.runColumn = Number.NaN;
      this.x.push(t);
      this.y.push(null);
      return;
    }
    if (this.perSecond === 0) {
      this.x.push(t);
      this.y.push(v);
      return;
    }
    const column = this.column(t);
    if (column !== this.runColumn) {
      this.runColumn = column;
      this.runAt = this.x.length;
      this.lowT = this.highT = t;
      this.lowV = this.highV = v;
      this.lowSeq = this.highSeq = seq;
      this.x.push(t);
      this.y.push(v);
      return;
    }
    if (v < this.lowV) {
      this.lowT = t;
      this.lowV = v;
      this.lowSeq = seq;
    } else if (v > this.highV) {
      this.highT = t;
      this.highV = v;
      this.highSeq = seq;
    } else {
      return;
    }
    this.x.length = this.runAt;
    this.y.length = this.runAt;
    this.putRun();
  }

  /** The run's points, in the order its samples came. */
  private putRun(): void {
    if (this.lowSeq === this.highSeq) {
      this.x.push(this.lowT);
      this.y.push(this.lowV);
    } else if (this.lowSeq < this.highSeq) {
      this.x.push(this.lowT, this.highT);
      this.y.push(this.lowV, this.highV);
    } else {
      this.x.push(this.highT, this.lowT);
      this.y.push(this.highV, this.lowV);
    }
  }

  /**
   * Drops the points of samples that left the buffer. The window's edge may cut the first run of
   * samples (one column, no missing value) in two: its points are taken again from what the buffer
   * still holds of it, so that the run shows the same as if it had never been longer.
   */
  private dropBefore(buffer: SampleBuffer, values: readonly (number | null)[], first: number): void {
    const t = buffer.t;
    const x = this.x;
    const y = this.y;
    let gone = 0;
    if (t.length === 0) gone = x.length;
    else while (gone < x.length && x[gone]! < t[0]!) gone++;
    if (gone === 0) return;
    x.splice(0, gone);
    y.splice(0, gone);
    this.runAt -= gone;
    if (this.perSecond === 0 || t.length === 0 || values[0] === null || values[0] === undefined) return;
    const column = this.column(t[0]!);
    let low = 0;
    let high = 0;
    let end = 1;
    for (; end < t.length; end++) {
      const v = values[end];
      if (v === null || v === undefined || this.column(t[end]!) !== column) break;
      if (v < values[low]!) low = end;
      else if (v > values[high]!) high = end;
    }
    let shown = 0;
    while (shown < x.length && y[shown] !== null && this.column(x[shown]!) === column) shown++;
    const points = low === high ? [low] : low < high ? [low, high] : [high, low];
    x.splice(0, shown, ...points.map((i) => t[i]!));
    y.splice(0, shown, ...points.map((i) => values[i]!));
    if (end === t.length) {
      // That run is the newest one, which later samples go on.
      this.runColumn = column;
      this.runAt = 0;
      this.lowT = t[low]!;
      this.lowV = values[low]!;
      this.lowSeq = first + low;
      this.highT = t[high]!;
      this.highV = values[high]!;
      this.highSeq = first + high;
    } else {
      this.runAt += points.length - shown;
    }
  }
}
