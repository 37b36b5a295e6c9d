// The timed runs the page owes a stop: motions a screen started and promised to end itself after a
// while (the settings tab's trial runs), kept per motor. Closing a connection must never leave such
// a motion running, since nothing would end it any more: the frame's disconnect first stops the
// motor of every run still owed on it, while the motor is still connected, and only then closes
// it. A lost link ends the runs with nothing sent, since nothing can reach the motor.
//
// Only these runs: a motion the user started by hand and ends by hand (the manual tab's turning)
// is left as it is by a disconnect. Never send a stop here for a motor that owes none.

import { motor } from '../api';
import { markRunning } from './pageSession';

export interface TimedRun {
  /**
   * Aborted once the run's motor has gone: a disconnect stopped it, or its link was lost. The run
   * then sends nothing more and reports nothing: what it still had to say no longer applies.
   */
  readonly gone: AbortSignal;
  /** The run's motion command went out: from now on its motor owes a stop. */
  moving(command: Promise<unknown>): void;
  /** The run is over by itself (it sent its own stop, or never moved): nothing is owed any more. */
  done(): void;
}

interface Owed {
  motorId: string;
  gone: AbortController;
  /** Takes the run off the record a page after this one reads (shared/pageSession.ts). */
  unrecord: () => void;
  /** The motion command once sent, or null while the run has not moved yet. */
  motion: Promise<unknown> | null;
}

const owed = new Set<Owed>();

/** Registers a timed run on the motor; it stays owed until done() or until its motor goes. */
export function startTimedRun(motorId: string): TimedRun {
  const entry: Owed = { motorId, gone: new AbortController(), motion: null, unrecord: markRunning({ kind: 'trial' }) };
  owed.add(entry);
  return {
    gone: entry.gone.signal,
    moving: (command) => {
      entry.motion = command;
    },
    done: () => {
      owed.delete(entry);
      entry.unrecord();
    },
  };
}

/** Takes the runs owed on the motor out of the list, telling each one its motor has gone. */
function takeRuns(motorId: string): Owed[] {
  const runs = [...owed].filter((r) => r.motorId === motorId);
  for (const run of runs) {
    owed.delete(run);
    run.unrecord();
    run.gone.abort();
  }
  return runs;
}

/**
 * Stops the motor (the selected one, which the page's current motor is) when a timed run on it has
 * moved, once its motion command has been answered, so that the stop cannot overtake it. Resolves
 * with whether a stop was sent; rejects with the stop's failure.
 */
export async function stopTimedRuns(motorId: string): Promise<boolean> {
  const motions = takeRuns(motorId).flatMap((r) => (r.motion ? [r.motion] : []));
  if (motions.length === 0) return false;
  await Promise.allSettled(motions);
  await motor({ type: 'stop' });
  return true;
}

/** The motor's link is lost: its runs end, and nothing is sent. */
export function abandonTimedRuns(motorId: string): void {
  takeRuns(motorId);
}
