// The charts' y scale with the real chart library (charts.test.tsx stands it in).
import uPlot from 'uplot';
import { describe, expect, it } from 'vitest';
import { VALUE_SCALE } from '../../../src/shared/charts/liveChart';

type Range = (u: unknown, min: number | null, max: number | null, key: string) => [number, number];

describe('the y scale of a chart', () => {
  const range = VALUE_SCALE.range as Range;

  it('ranges an empty chart as a chart of zeros, so that its y axis and label show from the start', () => {
    const [min, max] = range(null, null, null, 'y');
    expect([min, max]).toEqual(range(null, 0, 0, 'y'));
    expect(min).toBeLessThanOrEqual(0);
    expect(max).toBeGreaterThan(0);
  });

  it('ranges values as the library does', () => {
    expect(range(null, -5, 250, 'y')).toEqual(uPlot.rangeNum(-5, 250, 0.1, true));
  });
});
