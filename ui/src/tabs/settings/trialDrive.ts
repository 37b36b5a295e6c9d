// How a trial run drives the motor, as its motor's activity (shared/motorActivity.ts): it sends the
// motion, waits the run's time and stops the motor then, once the motion was asked for; then it waits
// out the chart span. A trial always ends with the motor stopped: the stop is sent when the run's
// time is up, also when the motion command reported a failure (its frames may have reached the motor
// all the same), and at once when the panel goes away. Its timed stop acts only while the trial is
// still its motor's activity: once the user has taken the motor over (a stop from anywhere in the
// page), or the motor has gone (a disconnect stopped it, or its link was lost), the run ends there and
// sends and says nothing more.

import type { Action } from '../../api/types';
import type { Activity } from '../../shared/motorActivity';
import { stopFailure } from '../../shared/reports/reports';

/** How a run ended: recorded for its whole time, or cut short. */
export type Outcome = 'whole' | 'cut';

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

export interface Drive {
  activity: Activity;
  /** The motion: enable and then the move or the turn. */
  motion: Action[];
  /** From the motion, when the stop is sent. */
  stopAfterMs: number;
  /** From the motion, how long the run is recorded. */
  spanMs: number;
  /** Aborted when the panel goes away: the stop goes out at once. */
  panel: AbortSignal;
  /** A failure of the motion or of the stop, reported only while the run is still the trial's. */
  onError: (err: unknown) => void;
  /** The motion failed: what the motor records from now on is no part of the run. */
  onMotionFailed: () => void;
}

/** Drives one run; resolves with how it ended. */
export async function drive({ activity, motion, stopAfterMs, spanMs, panel, onError, onMotionFailed }: Drive): Promise<Outcome> {
  const sent = Date.now();
  const failures: unknown[] = [];
  const command = activity.send(...motion);
  activity.owesStop(command);
  try {
    await command;
  } catch (e) {
    failures.push(e);
    onMotionFailed();
  }
  const over = activity.over;
  await pause(stopAfterMs - (Date.now() - sent), [panel, over]);
  if (!activity.holds()) return 'cut';
  try {
    await activity.send({ type: 'stop' });
  } catch (e) {
    failures.push(stopFailure(e));
  }
  if (!activity.holds()) return 'cut';
  if (failures.length > 0) {
    for (const failure of failures) onError(failure);
    return 'cut';
  }
  await pause(spanMs - (Date.now() - sent), [panel, over]);
  return !activity.holds() || panel.aborted ? 'cut' : 'whole';
}
