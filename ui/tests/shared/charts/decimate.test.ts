import { describe, expect, it } from 'vitest';
import { minMaxPerColumn } from '../../../src/shared/charts/decimate';

/** Lowest and highest y of each pixel column, as a chart of `columns` pixels over [0, span] shows it. */
function extremes(t: number[], y: (number | null)[], span: number, columns: number): Map<number, [number, number]> {
  const out = new Map<number, [number, number]>();
  t.forEach((x, i) => {
    const v = y[i];
    if (v === null || v === undefined) return;
    const c = Math.min(columns - 1, Math.floor(x * (columns / span)));
    const [lo, hi] = out.get(c) ?? [Infinity, -Infinity];
    out.set(c, [Math.min(lo, v), Math.max(hi, v)]);
  });
  return out;
}

describe('minMaxPerColumn', () => {
  it('keeps every sample while there are no more than two per column, in fresh arrays', () => {
    const t = [0, 1, 2, 3];
    const y = [5, 6, 7, 8];
    const [x, v] = minMaxPerColumn(t, y, 0, 10, 2);
    expect([x, v]).toEqual([t, y]);
    expect(x).not.toBe(t);
    expect(v).not.toBe(y);
    expect(minMaxPerColumn(t, y, 0, 10, 0)).toEqual([t, y]);
  });

  it('draws a 36,000-sample window on 800 columns with each column\'s lowest and highest sample', () => {
    const n = 36_000;
    const t = Array.from({ length: n }, (_, i) => (i * 10) / n);
    const y = t.map((s, i) => 90 * Math.sin(s * 3) + ((i * 7919) % 13) - 6);
    const [x, v] = minMaxPerColumn(t, y, 0, 10, 800);
    expect(x.length).toBeLessThanOrEqual(1600);
    expect(x.length).toBe(v.length);
    for (let i = 1; i < x.length; i++) expect(x[i]!).toBeGreaterThan(x[i - 1]!);
    expect(extremes(x, v, 10, 800)).toEqual(extremes(t, y, 10, 800));
    // Each point drawn is a sample as it came, never a made-up one.
    const at = new Map(t.map((s, i) => [s, y[i]]));
    x.forEach((s, i) => expect(at.get(s)).toBe(v[i]));
  });

  it('puts the lowest and the highest of a column in the order they came', () => {
    const t = [0, 0.1, 0.2, 0.3, 0.4, 0.5];
    expect(minMaxPerColumn(t, [0, 9, 1, 2, -3, 4], 0, 1, 1)).toEqual([
      [0.1, 0.4],
      [9, -3],
    ]);
    expect(minMaxPerColumn(t, [0, -9, 1, 2, 3, 4], 0, 1, 1)).toEqual([
      [0.1, 0.5],
      [-9, 4],
    ]);
  });

  it('keeps a gap in the line where a value is missing', () => {
    const t = Array.from({ length: 10 }, (_, i) => i / 10);
    const y: (number | null)[] = [1, 2, 3, 4, null, 6, 7, 8, 9, 10];
    const [x, v] = minMaxPerColumn(t, y, 0, 1, 1);
    expect(v).toContain(null);
    expect(x[v.indexOf(null)]).toBe(0.4);
    expect(v.filter((p) => p !== null)).toEqual([1, 4, 6, 10]);
  });
});
