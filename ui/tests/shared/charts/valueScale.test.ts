// The charts' y scale and its ticks with the real chart library (charts.test.tsx stands it in).
import uPlot from 'uplot';
import { describe, expect, it } from 'vitest';
import { valueScale } from '../../../src/shared/charts/liveChart';

type Range = (u: unknown, min: number | null, max: number | null, key: string) => [number, number];
type Splits = (u: unknown, axis: number, min: number, max: number) => number[];

/** The range and the ticks a chart of this plot height (CSS pixels) gets for its values. */
function ticksFor(min: number | null, max: number | null, plotHeight = 0): { range: [number, number]; ticks: number[] } {
  const { scale, splits } = valueScale();
  const u = plotHeight > 0 ? { bbox: { height: plotHeight * uPlot.pxRatio } } : null;
  const range = (scale.range as Range)(u, min, max, 'y');
  return { range, ticks: (splits as Splits)(u, 1, range[0], range[1]) };
}

describe('the y scale of a chart', () => {
  it('ranges an empty chart as a chart of zeros, so that its y axis and label show from the start', () => {
    const [min, max] = ticksFor(null, null).range;
    expect([min, max]).toEqual(ticksFor(0, 0).range);
    expect(min).toBeLessThanOrEqual(0);
    expect(max).toBeGreaterThan(0);
  });

  it.each<[string, number, number, number]>([
    ['a motor at rest at 0°', 0, 0, 50],
    ['a motor at rest at 90°', 90, 90, 50],
    ['a move from 0° to 90°', 0, 90, 50],
    ['ten seconds of turning', 1_204_000, 1_268_000, 50],
    ['a turn of hundreds of degrees', -12, 3_590, 60],
    ['small torques', -0.004, 0.013, 50],
    ['speeds on a tall chart', -5, 250, 150],
  ])('labels at least three round values for %s, its ends among them', (_, min, max, height) => {
    const { range, ticks } = ticksFor(min, max, height);
    expect(range[0]).toBeLessThanOrEqual(min);
    expect(range[1]).toBeGreaterThanOrEqual(max);
    expect(ticks.length).toBeGreaterThanOrEqual(3);
    // Evenly apart, and no closer than the text of a value needs on this height.
    const step = ticks[1]! - ticks[0]!;
    ticks.forEach((t, i) => expect(t).toBeCloseTo(ticks[0]! + i * step, 9));
    expect(ticks[0]).toBeCloseTo(range[0], 9);
    expect(ticks.at(-1)).toBeCloseTo(range[1], 9);
    expect(ticks.length - 1).toBe(Math.max(2, Math.floor(height / 30)));
    expect(ticks.some((t) => Object.is(t, -0)), 'no tick reads "-0"').toBe(false);
    // Round steps: 1, 2 or 5 times a power of ten.
    const mantissa = step / 10 ** Math.floor(Math.log10(step));
    expect([1, 2, 5].some((m) => Math.abs(mantissa - m) < 1e-9)).toBe(true);
  });
});

describe('the y tick texts of a chart', () => {
  /** The texts of the ticks a chart of this plot height labels for its values. */
  function textsFor(min: number, max: number, plotHeight: number): string[] {
    const { scale, splits, values } = valueScale();
    const u = { bbox: { height: plotHeight * uPlot.pxRatio } };
    const range = (scale.range as Range)(u, min, max, 'y');
    const ticks = (splits as Splits)(u, 1, range[0], range[1]);
    return (values as (u: unknown, ticks: number[]) => string[])(u, ticks);
  }

  it.each<[string, number, number, number]>([
    ['torques at 10 and 10.3 rpm', 0.01047, 0.01079, 60],
    ['torques on a tall chart', 0.01047, 0.01079, 200],
    ['a speed a little off 10 rpm', 9.97, 10.3, 60],
    ['small negative torques', -0.0042, -0.0031, 60],
    ['whole degrees', 0, 90, 60],
  ])('reads a value of its own at every tick for %s', (_, min, max, height) => {
    const texts = textsFor(min, max, height);
    expect(texts.length).toBeGreaterThanOrEqual(3);
    expect(new Set(texts).size, texts.join(' / ')).toBe(texts.length);
    // As many decimals at every tick, and none where the step is whole.
    expect(new Set(texts.map((t) => t.split('.')[1]?.length ?? 0)).size).toBe(1);
  });

  it('writes whole steps without decimals, as the values grow, grouped', () => {
    expect(textsFor(1_204_000, 1_268_000, 50)).toEqual(['1,100,000', '1,200,000', '1,300,000']);
  });
});
