import { describe, expect, it } from 'vitest';
import {
  arrivalTime,
  measureNumber,
  positionMeasures,
  speedMeasures,
  trialChartData,
  type TrialRun,
} from '../../../src/tabs/settings/trialMeasures';

const run = (target: number, samples: [number, number][]): TrialRun => ({
  t: samples.map(([t]) => t),
  y: samples.map(([, y]) => y),
  target,
});

const texts = (measures: { text: string }[]): string[] => measures.map((m) => m.text);

const settling: [number, number][] = [
  [0, 0],
  [0.5, 60],
  [1.0, 89.8],
  [1.1, 90.6],
  [1.2, 90.2],
  [1.3, 90.1],
  [1.4, 90.0],
  [1.5, 90.0],
];

describe('positionMeasures', () => {
  it.each<[string, [number, number][], number, number, string[]]>([
    ['settles after an overshoot', settling, 0.5, 200, ['1.40 秒', '0.60°', '0.03°']],
    // The same record cut at 1.2 s: the hold time after the first sample that stays within the
    // tolerance is not covered by the record.
    ['ends before the hold time has passed', settling.slice(0, 5), 0.5, 200, ['到着せず', '0.60°', '0.20°']],
    ['never comes within the tolerance', [[0, 0], [1, 80], [2, 85], [3, 88]], 0.5, 200, ['到着せず', '0.00°', '5.67°']],
    // The first sample within the tolerance is followed by one outside it: the next one counts.
    ['leaves the tolerance again', [[0, 89.9], [0.1, 91], [0.2, 90.1], [0.3, 90], [0.4, 90]], 0.5, 100, ['0.30 秒', '1.00°', '0.03°']],
    ['arrives with a hold time of 0', [[0, 0], [0.5, 89.6], [0.6, 95]], 0.5, 0, ['0.50 秒', '5.00°', '28.47°']],
    // An empty form value is NaN: nothing can count as arrived.
    ['has no tolerance in the form', settling, NaN, 200, ['到着せず', '0.60°', '0.03°']],
    ['has no hold time in the form', settling, 0.5, NaN, ['到着せず', '0.60°', '0.03°']],
  ])('%s', (_, samples, tolerance, holdMs, expected) => {
    expect(texts(positionMeasures(run(90, samples), tolerance, holdMs))).toEqual(expected);
  });

  it('measures a move of −90° recorded as positive values against the target 90', () => {
    // The panel records (pos − start) × −1, so a run backwards looks like one forwards.
    const backwards = run(90, settling.map(([t, y]) => [t, -(-y)]));
    expect(texts(positionMeasures(backwards, 0.5, 200))).toEqual(['1.40 秒', '0.60°', '0.03°']);
  });

  it('labels its three measures', () => {
    expect(positionMeasures(run(90, settling), 0.5, 200).map((m) => m.label)).toEqual([
      '到着まで',
      '行き過ぎ',
      '最後のずれ',
    ]);
  });
});

describe('arrivalTime', () => {
  it('is the qualifying sample time plus the hold time', () => {
    expect(arrivalTime(run(90, settling), 0.5, 200)).toBeCloseTo(1.4, 9);
    expect(arrivalTime(run(90, settling.slice(0, 5)), 0.5, 200)).toBeNull();
  });
});

const speedRun: [number, number][] = [
  [0, 0],
  [0.5, 8],
  [0.8, 9.5],
  [1.0, 10.5],
  [1.5, 10.0],
  [2.0, 9.5],
  [2.5, 10.0],
  [3.0, 3.0],
];

describe('speedMeasures', () => {
  it.each<[string, number, [number, number][], string[]]>([
    ['of a run that reaches its speed', 10, speedRun, ['0.80 秒', '0.50 rpm', '±0.35 rpm']],
    ['of a run that never reaches 90 %', 10, [[0, 0], [1, 5], [2, 8.9]], ['届かず', '0.00 rpm', '±1.95 rpm']],
    // No samples from 1 s to 2.5 s: nothing to spread.
    ['without samples in the ripple window', 10, [[0, 0], [0.5, 9], [0.9, 11], [2.6, 10]], ['0.50 秒', '1.00 rpm', '±0.00 rpm']],
    ['with the ripple window bounds included', 10, [[0, 0], [1, 9], [2.5, 11], [2.6, 40]], ['1.00 秒', '30.00 rpm', '±1.00 rpm']],
  ])('%s', (_, target, samples, expected) => {
    expect(texts(speedMeasures(run(target, samples)))).toEqual(expected);
  });

  it('labels its three measures', () => {
    expect(speedMeasures(run(10, speedRun)).map((m) => m.label)).toEqual(['目標の 90% まで', '行き過ぎ', '回転のゆらぎ']);
  });
});

describe('measureNumber', () => {
  it.each<[number, string]>([
    [1.4, '1.40'],
    [0.005, '0.01'],
    [-0, '0.00'],
    [NaN, '—'],
    [Infinity, '—'],
    [-Infinity, '—'],
  ])('writes %s as %j', (value, text) => {
    expect(measureNumber(value)).toBe(text);
  });
});

describe('trialChartData', () => {
  it('lays both runs on the union of their times, with the current target everywhere', () => {
    const current = run(90, [[0, 0], [0.2, 30], [0.3, 50]]);
    const previous = run(45, [[0.1, 5], [0.2, 20]]);
    expect(trialChartData(current, previous)).toEqual([
      [0, 0.1, 0.2, 0.3],
      [0, null, 30, 50],
      [null, 5, 20, null],
      [90, 90, 90, 90],
    ]);
  });

  it('has an empty target without a current run', () => {
    expect(trialChartData(null, run(90, [[0, 1], [0.1, 2]]))).toEqual([[0, 0.1], [null, null], [1, 2], [null, null]]);
    expect(trialChartData(null, null)).toEqual([[], [], [], []]);
  });
});
