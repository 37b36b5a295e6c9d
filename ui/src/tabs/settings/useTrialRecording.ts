// What a trial panel records: the measurements handed to it while a run records (each appended as
// time since the run's start and the moved angle or the speed, with the run's sign), the last sample
// to start the next run from, and the runs shown, "今回" and "前回". The runs belong to the motor they
// were measured on (shared/motorIdentity.ts): another motor drops them, also one on the same port;
// they stay shown once their motor has gone.

import { useEffect, useRef, useState } from 'react';
import { onMeasure } from '../../api';
import type { Sample } from '../../api/types';
import type { SampleBuffer } from '../../shared/charts/samples';
import type { MotorKey } from '../../shared/motorIdentity';
import type { TrialRun } from './trialMeasures';

interface Recording {
  start: number;
  startPos: number;
  sign: 1 | -1;
  field: 'pos' | 'vel';
  run: TrialRun;
}

export interface Runs {
  current: TrialRun | null;
  previous: TrialRun | null;
  /** The motor both runs were measured on. */
  motor: MotorKey | null;
}

export interface TrialRecording {
  runs: Runs;
  /**
   * The sample a run starts from: the last one handed to the panel while this motor was shown, else
   * the frame's last one (which belongs to the current motor); null when none has come.
   */
  startSample(): Sample | null;
  /** Starts recording a new run of the motor from the sample; the run shown so far becomes 前回. */
  record(motor: MotorKey, from: Sample, sign: 1 | -1, field: 'pos' | 'vel', target: number): TrialRun;
  /** Ends the recording; a run that ended before its time stays shown, marked as cut short. */
  finish(run: TrialRun, motor: MotorKey, cut: boolean): void;
  /** Stops taking samples into the run (a failed command, a stop from elsewhere). */
  stopRecording(): void;
}

export function useTrialRecording(shownMotor: MotorKey | null, buffer: SampleBuffer | undefined): TrialRecording {
  const [runs, setRunsState] = useState<Runs>({ current: null, previous: null, motor: null });
  const runsRef = useRef(runs);
  // The last sample handed to the panel, and the motor shown when it came.
  const latest = useRef<{ sample: Sample; motor: MotorKey | null } | null>(null);
  const recording = useRef<Recording | null>(null);
  const shown = useRef(shownMotor);

  const setRuns = (next: Runs): void => {
    runsRef.current = next;
    setRunsState(next);
  };

  useEffect(() => {
    const unsubscribe = onMeasure((samples) => {
      const last = samples.at(-1);
      if (last) latest.current = { sample: last, motor: shown.current };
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

  return {
    runs,
    startSample: () => {
      const own = latest.current;
      return own !== null && own.motor === shown.current ? own.sample : (buffer?.last() ?? null);
    },
    record: (motor, from, sign, field, target) => {
      const run: TrialRun = { t: [], y: [], target };
      recording.current = { start: from.t, startPos: from.pos, sign, field, run };
      const earlier = runsRef.current.motor === motor ? runsRef.current.current : null;
      setRuns({ previous: earlier, current: run, motor });
      return run;
    },
    finish: (run, motor, cut) => {
      recording.current = null;
      if (cut && runsRef.current.motor === motor) {
        setRuns({ ...runsRef.current, current: { ...run, t: [...run.t], y: [...run.y], cut: true } });
      }
    },
    stopRecording: () => {
      recording.current = null;
    },
  };
}
