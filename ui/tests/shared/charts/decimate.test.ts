import { describe, expect, it } from 'vitest';
import type { Sample } from '../../../src/api/types';
import { ColumnExtremes } from '../../../src/shared/charts/decimate';
import { SampleBuffer } from '../../../src/shared/charts/samples';

/** A buffer of `windowSecs` holding these times and `pos` values, pushed in one batch. */
function bufferOf(t: number[], pos: (number | null)[], windowSecs = 10): SampleBuffer {
  const buffer = new SampleBuffer(windowSecs);
  buffer.push(t.map((s, i) => ({ t: s, pos: pos[i], vel: 0, trq: 0 }) as Sample));
  return buffer;
}

function pointsOf(buffer: SampleBuffer, columns: number): [number[], (number | null)[]] {
  const points = new ColumnExtremes();
  points.update(buffer, 'pos', columns);
  return [[...points.x], [...points.y]];
}

/** Lowest and highest y of each pixel column, the columns counted from 0 s, `perSecond` to a second. */
function extremes(t: number[], y: (number | null)[], perSecond: number): Map<number, [number, number]> {
  const out = new Map<number, [number, number]>();
  t.forEach((x, i) => {
    const v = y[i];
    if (v === null || v === undefined) return;
    const c = Math.floor(x * perSecond);
    const [lo, hi] = out.get(c) ?? [Infinity, -Infinity];
    out.set(c, [Math.min(lo, v), Math.max(hi, v)]);
  });
  return out;
}

describe('ColumnExtremes', () => {
  it('keeps every sample while the chart has no known width, and where a column holds no more than two', () => {
    const t = [0, 1, 2, 3];
    const y = [5, 6, 7, 8];
    expect(pointsOf(bufferOf(t, y), 0)).toEqual([t, y]);
    expect(pointsOf(bufferOf(t, y), 20)).toEqual([t, y]);
    expect(pointsOf(bufferOf([0, 0.01, 1], [5, 6, 7]), 10)).toEqual([[0, 0.01, 1], [5, 6, 7]]);
  });

  it("draws a 36,000-sample window on 800 columns with each column's lowest and highest sample", () => {
    const n = 36_000;
    const t = Array.from({ length: n }, (_, i) => (i * 10) / n);
    const y = t.map((s, i) => 90 * Math.sin(s * 3) + ((i * 7919) % 13) - 6);
    const [x, v] = pointsOf(bufferOf(t, y), 800);
    expect(x.length).toBeLessThanOrEqual(1602);
    expect(x.length).toBe(v.length);
    for (let i = 1; i < x.length; i++) expect(x[i]!).toBeGreaterThan(x[i - 1]!);
    expect(extremes(x, v, 80)).toEqual(extremes(t, y, 80));
    // Each point drawn is a sample as it came, never a made-up one.
    const at = new Map(t.map((s, i) => [s, y[i]]));
    x.forEach((s, i) => expect(at.get(s)).toBe(v[i]));
  });

  it('puts the lowest and the highest of a column in the order they came', () => {
    const t = [0, 0.1, 0.2, 0.3, 0.4, 0.5];
    expect(pointsOf(bufferOf(t, [0, 9, 1, 2, -3, 4]), 1)).toEqual([
      [0.1, 0.4],
      [9, -3],
    ]);
    expect(pointsOf(bufferOf(t, [0, -9, 1, 2, 3, 4]), 1)).toEqual([
      [0.1, 0.5],
      [-9, 4],
    ]);
  });

  it('keeps a gap in the line where a value is missing', () => {
    const t = Array.from({ length: 10 }, (_, i) => i / 10);
    const [x, v] = pointsOf(bufferOf(t, [1, 2, 3, 4, null, 6, 7, 8, 9, 10]), 1);
    expect(x[v.indexOf(null)]).toBe(0.4);
    expect(v.filter((p) => p !== null)).toEqual([1, 4, 6, 10]);
  });

  it('kept up to date batch by batch, shows what it shows when made from the whole window at once', () => {
    // 1 kHz in batches of 50 through a 2 s window on 150 columns: the window's edge cuts columns, a
    // value goes missing now and then, and times repeat as a fast stream's do.
    const buffer = new SampleBuffer(2);
    const kept = new ColumnExtremes();
    let seq = 0;
    for (let batch = 0; batch < 120; batch++) {
      const samples: Sample[] = [];
      for (let i = 0; i < 50; i++, seq++) {
        const t = Math.floor(seq / 3) * 0.003;
        const pos = seq % 997 === 500 ? null : 50 * Math.sin(seq / 40) + ((seq * 7919) % 11);
        samples.push({ t, pos: pos as number, vel: 0, trq: 0 });
      }
      buffer.push(samples);
      kept.update(buffer, 'pos', 150);
      expect([kept.x, kept.y], `after batch ${batch}`).toEqual(pointsOf(buffer, 150));
    }
    // A new width, a clear and a new time base start the points afresh.
    kept.update(buffer, 'pos', 90);
    expect([kept.x, kept.y]).toEqual(pointsOf(buffer, 90));
    buffer.push([{ t: 0.5, pos: 1, vel: 0, trq: 0 }]);
    kept.update(buffer, 'pos', 90);
    expect([kept.x, kept.y]).toEqual([[0.5], [1]]);
    buffer.clear();
    kept.update(buffer, 'pos', 90);
    expect([kept.x, kept.y]).toEqual([[], []]);
  });
});
