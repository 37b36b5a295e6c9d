// The trial run beside the settings form: puts the edited values on the motor, drives it through
// one short standard motion (a move by an angle, or a constant speed for 2.5 s), records its
// measurements, and draws and measures the response against the target next to the previous run.
//
// A trial always ends with the motor stopped. Once a run's motion command has gone out, the stop is
// always sent: after the 2.5 s of a speed run or the 3.5 s of a move, at once when the panel goes
// away, and also when that command reported a failure (its frames may have reached the motor all the
// same). A move that is not done when the recording ends is not a trial any more. A run is a timed
// run the page owes a stop (shared/timedRuns.ts): a disconnect in the middle stops the motor before
// it closes the connection, and a lost link ends the run; either way the run then ends at once,
// sending and reporting nothing more. A run also ends at once when the motor is stopped by other
// means while it runs: a stop or another motion given to the motor from anywhere in the page (Esc, a
// stop button, the status strip), or a state read that shows the motor no longer enabled after one
// showed it enabled (its own button, a fault). The user has taken the motor over then: the run sends
// nothing more, not even its stop, and reports nothing of a motion that the stop kept back. A run
// that ended before its time is shown marked as cut short. The runs belong to the motor they were
// measured on (shared/motorIdentity.ts): another motor drops them, also one on the same port.

import { useEffect, useRef, useState, type ReactElement } from 'react';
import { currentMotorId, motor, onMeasure, onMotorActions } from '../../api';
import type { Action } from '../../api/types';
import type { MotorKey } from '../../shared/motorIdentity';
import { NumberInput, type NumberInputProps } from '../../shared/NumberInput';
import { logOperation } from '../../shared/operationLog';
import { Phrased } from '../../shared/phrases';
import { stopFailure } from '../../shared/reports/reports';
import { startTimedRun, type TimedRun } from '../../shared/timedRuns';
import type { Sample } from '../../api/types';
import type { SampleBuffer } from '../../shared/charts/samples';
import { CHART_SPAN_S, TrialChart } from './TrialChart';
import {
  MEASURE_LABELS,
  measurable,
  positionMeasures,
  speedMeasures,
  type Measure,
  type TrialKind,
  type TrialRun,
} from './trialMeasures';

export interface TuneTestPanelProps {
  kind: TrialKind;
  /** Which motor is connected (shared/motorIdentity.ts), or null while none is. */
  motorKey: MotorKey | null;
  /** Whether the motor's last state read shows it enabled; null while no state is known. */
  motorEnabled: boolean | null;
  /** A motor is connected, the form is idle and every edited value is valid. */
  connected: boolean;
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

interface Recording {
  start: number;
  startPos: number;
  sign: 1 | -1;
  field: 'pos' | 'vel';
  run: TrialRun;
}

interface Runs {
  current: TrialRun | null;
  previous: TrialRun | null;
  /** The motor both runs were measured on. */
  motor: MotorKey | null;
}

/** What a run given to the motor by someone else ends: a stop, or a motion of its own. */
const TAKES_THE_MOTOR_OVER: ReadonlySet<Action['type']> = new Set([
  'stop',
  'disable',
  'free',
  'runRpm',
  'speedRpm',
  'moveTo',
  'moveBy',
  'presetPosition',
]);

/** How a run ended: recorded for its whole time, or cut short. */
type Outcome = 'whole' | 'cut';

/** Resolves after ms, or at once when one of the signals aborts (the panel or the motor went away). */
function pause(ms: number, signals: readonly AbortSignal[]): Promise<void> {
  return new Promise((resolve) => {
    if (signals.some((s) => s.aborted) || ms <= 0) {
      resolve();
      return;
    }
    const done = (): void => {
      clearTimeout(timer);
      for (const s of signals) s.removeEventListener('abort', done);
      resolve();
    };
    const timer = setTimeout(done, ms);
    for (const s of signals) s.addEventListener('abort', done);
  });
}

export function TuneTestPanel({
  kind,
  motorKey: shownMotor,
  motorEnabled,
  connected,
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
  const [runs, setRunsState] = useState<Runs>({ current: null, previous: null, motor: null });
  const runsRef = useRef(runs);
  const runningRef = useRef(false);
  // The last sample handed to the panel, and the connection it came from.
  const latest = useRef<Sample | null>(null);
  const measuredOn = useRef<string | null>(null);
  const recording = useRef<Recording | null>(null);
  // Aborted when the panel goes away: pending waits end at once.
  const life = useRef<AbortController | null>(null);
  // The motor shown now, for a run that starts.
  const shown = useRef(shownMotor);
  // The run under way: aborted when the motor is stopped by other means. Whether a state read has
  // shown the motor enabled, since the last one before the run: only then does one that shows it
  // disabled tell of a stop (an answer to a read made before the run's enable shows the motor as it
  // was before).
  const taken = useRef<{ over: AbortController; seenEnabled: boolean } | null>(null);
  // True while the panel itself gives the motor its actions.
  const own = useRef(false);

  const setRuns = (next: Runs): void => {
    runsRef.current = next;
    setRunsState(next);
  };

  useEffect(() => {
    const controller = new AbortController();
    life.current = controller;
    const unsubscribe = onMeasure((samples) => {
      const last = samples.at(-1);
      if (last) {
        latest.current = last;
        measuredOn.current = currentMotorId();
      }
      const rec = recording.current;
      if (!rec) return;
      for (const s of samples) {
        if (s.t < rec.start) continue;
        rec.run.t.push(s.t - rec.start);
        rec.run.y.push(rec.field === 'pos' ? (s.pos - rec.startPos) * rec.sign : s.vel * rec.sign);
      }
      // A fresh copy, so that the chart and the measures see the change.
      setRuns({ ...runsRef.current, current: { ...rec.run, t: [...rec.run.t], y: [...rec.run.y] } });
    });
    return () => {
      unsubscribe();
      controller.abort();
      recording.current = null;
    };
  }, []);

  // The motor went: its last sample is no start for a run any more (another motor on the same port
  // comes after a disconnect). Another motor came: the runs were another motor's.
  useEffect(() => {
    shown.current = shownMotor;
    if (shownMotor === null) {
      latest.current = null;
      return;
    }
    if (runsRef.current.motor !== null && runsRef.current.motor !== shownMotor) {
      setRuns({ current: null, previous: null, motor: null });
    }
  }, [shownMotor]);

  // A run ends when a state read shows the motor stopped by other means (no longer enabled).
  const enabled = useRef(motorEnabled);
  useEffect(() => {
    enabled.current = motorEnabled;
    const run = taken.current;
    if (!run || motorEnabled === null) return;
    if (motorEnabled) run.seenEnabled = true;
    else if (run.seenEnabled) run.over.abort();
  }, [motorEnabled]);

  /** The panel's own actions: not taken for someone else's. */
  const send = (...actions: Action[]): Promise<null> => {
    own.current = true;
    try {
      return motor(...actions);
    } finally {
      own.current = false;
    }
  };

  /**
   * Sends the motion, waits `stopAfterMs` from it (cut short when the panel goes away) and always
   * stops the motor then, once the motion was asked for; then waits out the chart span. A failure
   * ends the recording at once, and every failure is reported. Once the motor has gone (a
   * disconnect stopped it, or its link was lost) or was stopped by other means (`over`), the run
   * ends there: nothing more is sent or said.
   */
  const driveThenStop = async (
    motion: Action[],
    stopAfterMs: number,
    spanMs: number,
    signal: AbortSignal,
    owed: TimedRun,
    over: AbortSignal,
  ): Promise<Outcome> => {
    const sent = Date.now();
    const failures: unknown[] = [];
    const command = send(...motion);
    owed.moving(command);
    try {
      await command;
    } catch (e) {
      failures.push(e);
      recording.current = null;
    }
    const ended = (): boolean => owed.gone.aborted || over.aborted;
    await pause(stopAfterMs - (Date.now() - sent), [signal, owed.gone, over]);
    if (ended()) return 'cut';
    try {
      await send({ type: 'stop' });
    } catch (e) {
      failures.push(stopFailure(e));
    }
    if (ended()) return 'cut';
    if (failures.length > 0) {
      for (const failure of failures) onError(failure);
      return 'cut';
    }
    await pause(spanMs - (Date.now() - sent), [signal, owed.gone, over]);
    return ended() || signal.aborted ? 'cut' : 'whole';
  };

  /** Position: one move, stopped when the recording ends. */
  const movePosition = (sign: 1 | -1, signal: AbortSignal, owed: TimedRun, over: AbortSignal): Promise<Outcome> => {
    const spanMs = CHART_SPAN_S.position * 1000;
    const motion: Action[] = [
      { type: 'enable' },
      { type: 'speedRpm', rpm: runSpeed },
      { type: 'moveBy', deg: sign * amount },
    ];
    return driveThenStop(motion, spanMs, spanMs, signal, owed, over);
  };

  /** Speed: turn for 2.5 s, stop, then wait out the span. */
  const turnForSpeed = (sign: 1 | -1, signal: AbortSignal, owed: TimedRun, over: AbortSignal): Promise<Outcome> =>
    driveThenStop([{ type: 'enable' }, { type: 'runRpm', rpm: sign * amount }], SPEED_RUN_S * 1000,
      CHART_SPAN_S.speed * 1000, signal, owed, over);

  /**
   * The sample a run starts from: the last one handed to the panel when it is the current
   * connection's, else the frame's last one (which belongs to the current motor).
   */
  const startSample = (): Sample | null =>
    latest.current !== null && measuredOn.current === currentMotorId() ? latest.current : (buffer?.last() ?? null);

  const run = async (sign: 1 | -1): Promise<void> => {
    if (runningRef.current || !connected) return;
    if (startSample() === null) {
      onError(NO_SAMPLE_TEXT);
      return;
    }
    const signal = life.current?.signal;
    const motorId = currentMotorId();
    const key = shown.current;
    if (!signal || signal.aborted || motorId === null || key === null) return;
    runningRef.current = true;
    setRunning(true);
    // Owed from the start: a disconnect while the values are being applied ends the run unsent.
    const owed = startTimedRun(motorId);
    // Watched from the start too: a stop given while the values are being applied ends the run
    // before it moves.
    const over = new AbortController();
    taken.current = { over, seenEnabled: enabled.current === true };
    const offActions = onMotorActions((given) => {
      if (own.current || given.motorId !== motorId) return;
      if (given.actions.some((a) => TAKES_THE_MOTOR_OVER.has(a.type))) over.abort();
    });
    over.signal.addEventListener('abort', () => {
      // What comes after the stop is not the run's.
      recording.current = null;
    });
    let fresh: TrialRun | null = null;
    let outcome: Outcome = 'cut';
    try {
      if (!(await beforeRun()) || signal.aborted || owed.gone.aborted || over.signal.aborted) return;
      const from = startSample();
      if (from === null) return;
      fresh = { t: [], y: [], target: amount };
      recording.current = {
        start: from.t,
        startPos: from.pos,
        sign,
        field: kind === 'position' ? 'pos' : 'vel',
        run: fresh,
      };
      const earlier = runsRef.current.motor === key ? runsRef.current.current : null;
      setRuns({ previous: earlier, current: fresh, motor: key });
      if (kind === 'position') {
        logOperation(`試し運転: 今の位置から ${sign * amount}° 回す（${runSpeed} rpm）`);
        outcome = await movePosition(sign, signal, owed, over.signal);
      } else {
        logOperation(`試し運転: 回転 ${sign * amount} rpm`);
        outcome = await turnForSpeed(sign, signal, owed, over.signal);
      }
    } catch (e) {
      if (!owed.gone.aborted && !over.signal.aborted) onError(e);
    } finally {
      offActions();
      taken.current = null;
      owed.done();
      recording.current = null;
      // What was recorded of a run that ended early stays shown, marked as cut short.
      if (fresh !== null && outcome === 'cut' && runsRef.current.motor === key) {
        setRuns({ ...runsRef.current, current: { ...fresh, t: [...fresh.t], y: [...fresh.y], cut: true } });
      }
      runningRef.current = false;
      setRunning(false);
    }
  };

  const canRun = connected && !running;
  // The runs stay shown once their motor has gone, while the form shows no motor's values: they are
  // measured with the values the form had for their motor, not as never arrived.
  const arrival = useRef({ toleranceDeg: arrivalToleranceDeg, timeMs: arrivalTimeMs });
  if (shownMotor !== null) arrival.current = { toleranceDeg: arrivalToleranceDeg, timeMs: arrivalTimeMs };
  const measuresOf = (r: TrialRun): Measure[] =>
    kind === 'position'
      ? positionMeasures(r, arrival.current.toleranceDeg ?? NaN, arrival.current.timeMs ?? NaN)
      : speedMeasures(r);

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
            <button type="button" className="primary" disabled={!canRun} onClick={() => void run(1)}>
              ＋{amount}° 動かす
            </button>
            <button type="button" disabled={!canRun} onClick={() => void run(-1)}>
              −{amount}° 動かす
            </button>
          </>
        ) : (
          <>
            <TrialField label="速度" unit="rpm" min={1} max={MAX_TRIAL_RPM} step={5} value={amount} read={readAmount} onValue={setAmount} />
            <button type="button" className="primary" disabled={!canRun} onClick={() => void run(1)}>
              {SPEED_RUN_S} 秒回して止める
            </button>
          </>
        )}
        {running && <span className="muted">計測中…</span>}
      </div>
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
