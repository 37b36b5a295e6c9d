// The trial run's record and what is computed from it, without React or the chart library: the
// step-response measures of a position or speed run as the texts the table shows, and the chart's
// columns for the current run, the previous run and the target.

import { fixedText } from '../../shared/numberText';

/** One recorded trial run: seconds since its start and the recorded values, in arrival order. */
export interface TrialRun {
  t: number[];
  y: number[];
  /** The amount of the run (degrees or rpm), positive: the values are recorded with its sign. */
  target: number;
  /** The run ended before its time (its motor went, or a command failed): what was recorded so far. */
  cut?: boolean;
}

export type TrialKind = 'position' | 'speed';

/** One cell of the measures table. */
export interface Measure {
  label: string;
  text: string;
}

/** Runs with this many samples or fewer are too short to measure. */
export const MIN_MEASURED_SAMPLES = 3;

/** The window of the speed ripple, in seconds after the start, both ends included. */
export const RIPPLE_FROM_S = 1;
export const RIPPLE_TO_S = 2.5;

/** Two decimals, or "—" for what is not a finite number. */
export function measureNumber(value: number): string {
  return Number.isFinite(value) ? fixedText(value, 2) : '—';
}

export function measurable(run: TrialRun | null): run is TrialRun {
  return run !== null && run.t.length >= MIN_MEASURED_SAMPLES;
}

/**
 * When the run counts as arrived: the first sample within the tolerance after which every sample
 * up to its time plus the hold time stays within it too, provided the record reaches that time;
 * the answer is that time. Null when no sample qualifies.
 */
export function arrivalTime(run: TrialRun, toleranceDeg: number, holdMs: number): number | null {
  const { t, y, target } = run;
  const within = (i: number): boolean => Math.abs(y[i]! - target) <= toleranceDeg;
  const last = t.at(-1) ?? -Infinity;
  for (let i = 0; i < t.length; i++) {
    if (!within(i)) continue;
    const until = t[i]! + holdMs / 1000;
    // Comparisons with NaN fail, so an empty tolerance or time never arrives.
    if (!(last >= until)) continue;
    let stays = true;
    for (let j = i + 1; j < t.length && t[j]! <= until; j++) {
      if (!within(j)) {
        stays = false;
        break;
      }
    }
    if (stays) return until;
  }
  return null;
}

function labelled(kind: TrialKind, texts: string[]): Measure[] {
  return texts.map((text, i) => ({ label: MEASURE_LABELS[kind][i]!, text }));
}

/** The largest amount by which a value passes the target, never below 0. */
function overshoot(run: TrialRun): number {
  return run.y.reduce((most, v) => Math.max(most, v - run.target), 0);
}

function mean(values: number[]): number {
  return values.reduce((sum, v) => sum + v, 0) / values.length;
}

/** "到着まで", "行き過ぎ" and "最後のずれ" of a position run, with the form's arrival test. */
export function positionMeasures(run: TrialRun, toleranceDeg: number, holdMs: number): Measure[] {
  const arrived = arrivalTime(run, toleranceDeg, holdMs);
  const lastThree = run.y.slice(-3);
  return labelled('position', [
    arrived === null ? '到着せず' : `${measureNumber(arrived)} 秒`,
    `${measureNumber(overshoot(run))}°`,
    `${measureNumber(Math.abs(mean(lastThree) - run.target))}°`,
  ]);
}

/** "目標の 90% まで", "行き過ぎ" and "回転のゆらぎ" of a speed run. */
export function speedMeasures(run: TrialRun): Measure[] {
  const reach = 0.9 * Math.abs(run.target);
  const first = run.y.findIndex((v) => Math.abs(v) >= reach);
  const window = run.y.filter((_, i) => run.t[i]! >= RIPPLE_FROM_S && run.t[i]! <= RIPPLE_TO_S);
  let ripple = 0;
  if (window.length > 0) {
    const m = mean(window);
    // The spread of the samples themselves (divided by n), not an estimate for a population.
    ripple = Math.sqrt(mean(window.map((v) => (v - m) ** 2)));
  }
  return labelled('speed', [
    first < 0 ? '届かず' : `${measureNumber(run.t[first]!)} 秒`,
    `${measureNumber(overshoot(run))} rpm`,
    `±${measureNumber(ripple)} rpm`,
  ]);
}

/** The measures table's labels, for its header row. */
export const MEASURE_LABELS: Record<TrialKind, readonly string[]> = {
  position: ['到着まで', '行き過ぎ', '最後のずれ'],
  speed: ['目標の 90% まで', '行き過ぎ', '回転のゆらぎ'],
};

/** The chart's columns: x, the current run, the previous run, the target. */
export type TrialChartData = [number[], (number | null)[], (number | null)[], (number | null)[]];

/**
 * The chart's columns: the sorted union of both runs' times; each run's values at its own times
 * and null elsewhere (the chart draws across the gaps); the current run's target at every time.
 */
export function trialChartData(current: TrialRun | null, previous: TrialRun | null): TrialChartData {
  const times = [...new Set([...(current?.t ?? []), ...(previous?.t ?? [])])].sort((a, b) => a - b);
  const column = (run: TrialRun | null): (number | null)[] => {
    if (!run) return times.map(() => null);
    const at = new Map<number, number>();
    run.t.forEach((t, i) => at.set(t, run.y[i]!));
    return times.map((t) => at.get(t) ?? null);
  };
  const target = current ? current.target : null;
  return [times, column(current), column(previous), times.map(() => target)];
}
