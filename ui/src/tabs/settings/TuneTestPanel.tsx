// The trial run beside the settings form: puts the edited values on the motor, drives it through
// one short standard motion (a move by an angle, or a constant speed for 2.5 s), records its
// measurements, and draws and measures the response against the target next to the previous run.
//
// The panel owns what the user types (the amount and the speed of a run) and draws the runs; a run
// itself, the motor's activity from the press on, is useTrialRun's: how it holds and ends, how it
// drives the motor (trialDrive.ts) and what it records (useTrialRecording.ts). A run that ended before
// its time is shown marked as cut short.

import { useRef, useState, type ReactElement } from 'react';
import type { SampleBuffer } from '../../shared/charts/samples';
import type { MotorKey } from '../../shared/motorIdentity';
import { NumberInput, type NumberInputProps } from '../../shared/NumberInput';
import { shortText } from '../../shared/numberText';
import { Phrased } from '../../shared/phrases';
import { WaitNote } from '../../shared/WaitNote';
import { TrialChart } from './TrialChart';
import {
  MEASURE_LABELS,
  measurable,
  positionMeasures,
  speedMeasures,
  type Measure,
  type TrialKind,
  type TrialRun,
} from './trialMeasures';
import { SPEED_RUN_S, useTrialRun } from './useTrialRun';

export { NO_SAMPLE_TEXT, SPEED_RUN_S } from './useTrialRun';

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
  const { running, runs, run } = useTrialRun({ kind, motorKey: shownMotor, motorEnabled, connected, buffer, beforeRun, onError });
  const start = (sign: 1 | -1): void => void run(sign, amount, runSpeed);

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
            <button type="button" className="primary" disabled={!canRun} title={title} onClick={() => start(1)}>
              ＋{shortText(amount)}° 動かす
            </button>
            <button type="button" disabled={!canRun} title={title} onClick={() => start(-1)}>
              −{shortText(amount)}° 動かす
            </button>
          </>
        ) : (
          <>
            <TrialField label="速度" unit="rpm" min={1} max={MAX_TRIAL_RPM} step={5} value={amount} read={readAmount} onValue={setAmount} />
            <button type="button" className="primary" disabled={!canRun} title={title} onClick={() => start(1)}>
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
