// The trial run beside the settings form: puts the edited values on the motor, drives it through
// one short standard motion (a move by an angle, or a constant speed for 2.5 s), records its
// measurements, and draws and measures the response against the target next to the previous run.
//
// A run is its motor's activity (shared/motorActivity.ts) from the press on: no tab offers what would
// cut into it, and it is not offered while the motor does something else (the panel says why). It
// ends at once when the user takes the motor over (a stop from anywhere in the page: Esc, a stop
// button, the status strip) or when a state read shows the motor no longer enabled after one showed
// it enabled (its own button, a fault): the run then sends nothing more, not even its stop, and reports
// nothing of a motion that the stop kept back. How a run drives the motor is trialDrive.ts; what it
// records and shows, useTrialRecording.ts. A run that ended before its time is shown marked as cut
// short.

import { useEffect, useRef, useState, type ReactElement } from 'react';
import type { Action } from '../../api/types';
import type { SampleBuffer } from '../../shared/charts/samples';
import { beginActivity, reasonOf, activityOf } from '../../shared/motorActivity';
import type { MotorKey } from '../../shared/motorIdentity';
import { NumberInput, type NumberInputProps } from '../../shared/NumberInput';
import { shortText } from '../../shared/numberText';
import { logOperation } from '../../shared/operationLog';
import { Phrased } from '../../shared/phrases';
import { WaitNote } from '../../shared/WaitNote';
import { CHART_SPAN_S, TrialChart } from './TrialChart';
import { drive, type Outcome } from './trialDrive';
import {
  MEASURE_LABELS,
  measurable,
  positionMeasures,
  speedMeasures,
  type Measure,
  type TrialKind,
  type TrialRun,
} from './trialMeasures';
import { useTrialRecording } from './useTrialRecording';

export interface TuneTestPanelProps {
  kind: TrialKind;
  /** Which motor is connected (shared/motorIdentity.ts), or null while none is. */
  motorKey: MotorKey | null;
  /** Whether the motor's last state read shows it enabled; null while no state is known. */
  motorEnabled: boolean | null;
  /** A motor is connected, the form is idle and every edited value is valid. */
  connected: boolean;
  /** Why a run waits now: the motor is doing something else for the user; null when it is free. */
  waits: string | null;
  /**
   * The current motor's measurements as the frame keeps them: a run that starts before the panel
   * has been handed a sample of its own (it has just been shown) starts from their last one.
   */
  buffer?: SampleBuffer | undefined;
  /** Puts the edited values on the motor when needed; answers whether they are there. */
  beforeRun: () => Promise<boolean>;
  arrivalToleranceDeg: number | null;
  arrivalTimeMs: number | null;
  onError: (err: unknown) => void;
}

/** How long a speed run turns before it is stopped. */
export const SPEED_RUN_S = 2.5;
export const NO_SAMPLE_TEXT = '計測値が届いていません。少し待ってからもう一度押してください。';

const DEFAULT_AMOUNT: Record<TrialKind, number> = { position: 90, speed: 10 };
const DEFAULT_RUN_SPEED = 20;

/**
 * The largest amounts of a trial. A step response is judged on one move of at most a turn; at the
 * default 20 rpm a turn takes 3 s, within the 3.5 s recorded. Speeds go no higher than the task
 * editor's speed field lets any step ask for.
 */
export const MAX_TRIAL_ANGLE = 360;
export const MAX_TRIAL_RPM = 10000;
const MAX_AMOUNT: Record<TrialKind, number> = { position: MAX_TRIAL_ANGLE, speed: MAX_TRIAL_RPM };

/**
 * A typed amount as the run uses it: its absolute value up to the largest, or the default for 0,
 * nothing or no number.
 */
export function amountOf(text: string, fallback: number, largest: number): number {
  const value = Math.abs(Number(text));
  if (text.trim() === '' || !Number.isFinite(value) || value === 0) return fallback;
  return Math.min(largest, value);
}

export function TuneTestPanel({
  kind,
  motorKey: shownMotor,
  motorEnabled,
  connected,
  waits,
  buffer,
  beforeRun,
  arrivalToleranceDeg,
  arrivalTimeMs,
  onError,
}: TuneTestPanelProps): ReactElement {
  const [amount, setAmount] = useState(DEFAULT_AMOUNT[kind]);
  const [runSpeed, setRunSpeed] = useState(DEFAULT_RUN_SPEED);
  const readAmount = (text: string): number => amountOf(text, DEFAULT_AMOUNT[kind], MAX_AMOUNT[kind]);
  const readRunSpeed = (text: string): number => amountOf(text, DEFAULT_RUN_SPEED, MAX_TRIAL_RPM);
  const [running, setRunning] = useState(false);
  const runningRef = useRef(false);
  const recording = useTrialRecording(shownMotor, buffer);
  const { runs } = recording;
  // Aborted when the panel goes away: pending waits end at once.
  const life = useRef<AbortController | null>(null);
  useEffect(() => {
    const controller = new AbortController();
    life.current = controller;
    return () => controller.abort();
  }, []);
  // The motor shown now, for a run that starts.
  const shown = useRef(shownMotor);
  shown.current = shownMotor;

  // The run under way ends when a state read shows the motor stopped by other means (no longer
  // enabled), once one has shown it enabled since the run began: an answer to a read made before the
  // run's enable shows the motor as it was before.
  const watch = useRef<{ end: () => void; seenEnabled: boolean } | null>(null);
  const enabled = useRef(motorEnabled);
  useEffect(() => {
    enabled.current = motorEnabled;
    const run = watch.current;
    if (!run || motorEnabled === null) return;
    if (motorEnabled) run.seenEnabled = true;
    else if (run.seenEnabled) run.end();
  }, [motorEnabled]);

  const run = async (sign: 1 | -1): Promise<void> => {
    const panel = life.current?.signal;
    const key = shown.current;
    if (runningRef.current || !connected || !panel || panel.aborted || key === null) return;
    if (recording.startSample() === null) {
      onError(NO_SAMPLE_TEXT);
      return;
    }
    // The motor's activity from the press on: a stop given while the values are being applied ends
    // the run before it moves; a disconnect then stops nothing, as nothing moved.
    const activity = beginActivity(key, 'trial', { kind: 'trial' });
    if (activity === null) {
      onError(reasonOf(activityOf(key)?.kind ?? 'trial'));
      return;
    }
    runningRef.current = true;
    setRunning(true);
    watch.current = { end: activity.end, seenEnabled: enabled.current === true };
    // What comes after a stop from elsewhere is not the run's.
    activity.over.addEventListener('abort', recording.stopRecording);
    let fresh: TrialRun | null = null;
    let outcome: Outcome = 'cut';
    try {
      if (!(await beforeRun()) || panel.aborted || !activity.holds()) return;
      const from = recording.startSample();
      if (from === null) return;
      fresh = recording.record(key, from, sign, kind === 'position' ? 'pos' : 'vel', amount);
      const motion: Action[] =
        kind === 'position'
          ? [{ type: 'enable' }, { type: 'speedRpm', rpm: runSpeed }, { type: 'moveBy', deg: sign * amount }]
          : [{ type: 'enable' }, { type: 'runRpm', rpm: sign * amount }];
      logOperation(
        kind === 'position'
          ? `試し運転: 今の位置から ${shortText(sign * amount)}° 回す（${shortText(runSpeed)} rpm）`
          : `試し運転: 回転 ${shortText(sign * amount)} rpm`,
      );
      const spanMs = CHART_SPAN_S[kind] * 1000;
      outcome = await drive({
        activity,
        motion,
        stopAfterMs: kind === 'position' ? spanMs : SPEED_RUN_S * 1000,
        spanMs,
        panel,
        onError,
        onMotionFailed: recording.stopRecording,
      });
    } catch (e) {
      if (activity.holds()) onError(e);
    } finally {
      watch.current = null;
      activity.end();
      if (fresh !== null) recording.finish(fresh, key, outcome === 'cut');
      runningRef.current = false;
      setRunning(false);
    }
  };

  const canRun = connected && !running && waits === null;
  // The runs stay shown once their motor has gone, while the form shows no motor's values: they are
  // measured with the values the form had for their motor, not as never arrived.
  const arrival = useRef({ toleranceDeg: arrivalToleranceDeg, timeMs: arrivalTimeMs });
  if (shownMotor !== null) arrival.current = { toleranceDeg: arrivalToleranceDeg, timeMs: arrivalTimeMs };
  const measuresOf = (r: TrialRun): Measure[] =>
    kind === 'position'
      ? positionMeasures(r, arrival.current.toleranceDeg ?? NaN, arrival.current.timeMs ?? NaN)
      : speedMeasures(r);
  // Why the buttons wait, when it is not the run itself.
  const title = running ? undefined : (waits ?? undefined);

  return (
    <section className="set-card trial">
      <h3>試し運転</h3>
      <p className="hint">
        <Phrased text="今の入力値をモーターに反映してから動かします" />
      </p>
      <div className="row trial-controls">
        {kind === 'position' ? (
          <>
            <TrialField label="角度" unit="°" min={1} max={MAX_TRIAL_ANGLE} step={10} value={amount} read={readAmount} onValue={setAmount} />
            <TrialField label="速さ" unit="rpm" min={1} max={MAX_TRIAL_RPM} step={5} value={runSpeed} read={readRunSpeed} onValue={setRunSpeed} />
            <button type="button" className="primary" disabled={!canRun} title={title} onClick={() => void run(1)}>
              ＋{shortText(amount)}° 動かす
            </button>
            <button type="button" disabled={!canRun} title={title} onClick={() => void run(-1)}>
              −{shortText(amount)}° 動かす
            </button>
          </>
        ) : (
          <>
            <TrialField label="速度" unit="rpm" min={1} max={MAX_TRIAL_RPM} step={5} value={amount} read={readAmount} onValue={setAmount} />
            <button type="button" className="primary" disabled={!canRun} title={title} onClick={() => void run(1)}>
              {SPEED_RUN_S} 秒回して止める
            </button>
          </>
        )}
        {running && <span className="muted">計測中…</span>}
      </div>
      <WaitNote waits={running ? null : waits} />
      <TrialChart kind={kind} current={runs.current} previous={runs.previous} />
      <p className="trial-legend">
        <span className="trial-key current">今回</span>
        <span className="trial-key previous">前回</span>
        <span className="trial-key target">目標</span>
        <span className="hint">（計測は 0.1 秒ごと）</span>
      </p>
      <table className="trial-measures">
        <thead>
          <tr>
            <th />
            {MEASURE_LABELS[kind].map((label) => (
              <th key={label}>
                <Phrased text={label} />
              </th>
            ))}
          </tr>
        </thead>
        <tbody>
          {measurable(runs.current) && <MeasureRow name="今回" run={runs.current} measures={measuresOf(runs.current)} />}
          {measurable(runs.previous) && (
            <MeasureRow name="前回" run={runs.previous} measures={measuresOf(runs.previous)} muted />
          )}
        </tbody>
      </table>
    </section>
  );
}

function TrialField({
  label,
  unit,
  ...input
}: { label: string; unit: string } & NumberInputProps): ReactElement {
  return (
    <label className="field trial-field">
      <span>{label}</span>
      <NumberInput {...input} />
      <span>{unit}</span>
    </label>
  );
}

/** What a run's row adds to its name when the run ended before its time. */
export const CUT_SHORT_MARK = '（中断）';

function MeasureRow({
  name,
  run,
  measures,
  muted,
}: {
  name: string;
  run: TrialRun;
  measures: Measure[];
  muted?: boolean;
}): ReactElement {
  return (
    <tr className={muted ? 'muted' : undefined}>
      <th scope="row">
        <span className="trial-run">{name}</span>
        {run.cut && <span className="trial-run trial-cut">{CUT_SHORT_MARK}</span>}
      </th>
      {measures.map((m) => (
        <td key={m.label}>{m.text}</td>
      ))}
    </tr>
  );
}
