// One trial run of the settings tab, as its motor's activity (shared/motorActivity.ts) from the press on:
// no tab offers what would cut into it, and it is not started while the motor does something else (the
// panel says why). It ends at once when the user takes the motor over (a stop from anywhere in the page:
// Esc, a stop button, the status strip) or when a state read shows the motor no longer enabled after one
// showed it enabled (its own button, a fault): the run then sends nothing more, not even its stop, and
// reports nothing of a motion that the stop kept back. How a run drives the motor is trialDrive.ts; what
// it records and shows, useTrialRecording.ts.

import { useEffect, useRef, useState } from 'react';
import type { Action } from '../../api/types';
import type { SampleBuffer } from '../../shared/charts/samples';
import { activityOf, beginActivity, reasonOf } from '../../shared/motorActivity';
import type { MotorKey } from '../../shared/motorIdentity';
import { shortText } from '../../shared/numberText';
import { logOperation } from '../../shared/operationLog';
import { CHART_SPAN_S } from './TrialChart';
import { drive, type Outcome } from './trialDrive';
import type { TrialKind, TrialRun } from './trialMeasures';
import { useTrialRecording, type Runs } from './useTrialRecording';

/** How long a speed run turns before it is stopped. */
export const SPEED_RUN_S = 2.5;
export const NO_SAMPLE_TEXT = '計測値が届いていません。少し待ってからもう一度押してください。';

export interface TrialRunInputs {
  kind: TrialKind;
  /** Which motor is connected, or null while none is. */
  motorKey: MotorKey | null;
  /** Whether the motor's last state read shows it enabled; null while no state is known. */
  motorEnabled: boolean | null;
  /** A motor is connected, the form is idle and every edited value is valid. */
  connected: boolean;
  /** The frame's measurements, for a run that starts before the panel was handed a sample of its own. */
  buffer?: SampleBuffer | undefined;
  /** Puts the edited values on the motor when needed; answers whether they are there. */
  beforeRun: () => Promise<boolean>;
  onError: (err: unknown) => void;
}

export interface TrialRunner {
  /** A run is under way. */
  running: boolean;
  /** The runs shown, "今回" and "前回". */
  runs: Runs;
  /** Runs once: a move by `sign` × amount degrees at runSpeed rpm, or a turn at `sign` × amount rpm. */
  run(sign: 1 | -1, amount: number, runSpeed: number): Promise<void>;
}

export function useTrialRun({ kind, motorKey, motorEnabled, connected, buffer, beforeRun, onError }: TrialRunInputs): TrialRunner {
  const [running, setRunning] = useState(false);
  const runningRef = useRef(false);
  const recording = useTrialRecording(motorKey, buffer);
  // Aborted when the panel goes away: pending waits end at once.
  const life = useRef<AbortController | null>(null);
  useEffect(() => {
    const controller = new AbortController();
    life.current = controller;
    return () => controller.abort();
  }, []);
  // The motor shown now, for a run that starts.
  const shown = useRef(motorKey);
  shown.current = motorKey;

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

  const run = async (sign: 1 | -1, amount: number, runSpeed: number): Promise<void> => {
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

  return { running, runs: recording.runs, run };
}
