// The current motor's state as the frame reads it: once when a motor becomes current, every second
// while it stays, and a little after each change the page makes to it, except while a command
// restarts the motor (what it reports then is not the connection's state, so none is shown).
//
// A state read may answer after the page changed the motor, showing it as it was before: such an
// answer is dropped, so that an applied switch never flicks back until the read that follows it.

import { useCallback, useEffect, useRef, useState } from 'react';
import { readState } from '../api';
import type { MotorState } from '../api/types';
import { useMotorRestarting } from '../shared/refresh';

export const STATE_POLL_MS = 1000;
/** How long after a change the state is read again, so that it shows the change. */
export const STATE_REFRESH_DELAY_MS = 150;
/** This many failed state reads in a row mark the status strip as out of date. */
export const STALE_AFTER_FAILURES = 3;

export interface MotorStateReads {
  /** The motor's last state read, or null until the first read of this motor answers. */
  motorState: MotorState | null;
  /** The state could not be read STALE_AFTER_FAILURES times in a row. */
  stale: boolean;
  /** Reads the current motor's state once. */
  refreshState(): void;
  /**
   * Reads the state once, a little later, when the motor has taken a change; the answers of reads
   * already under way are dropped, since they may predate the change. Resolves once a read that
   * started after this call has come back (or failed), or the motor is gone: from then on the state
   * shows the change.
   */
  refreshStateSoon(): Promise<void>;
}

/** The state of the motor on the connection `motorId` (null: none is current). */
export function useMotorState(motorId: string | null): MotorStateReads {
  const [motorState, setMotorState] = useState<MotorState | null>(null);
  const [failures, setFailures] = useState(0);
  // While the motor restarts its state is not the connection's: none is shown, none is read.
  const restarting = useMotorRestarting();

  // What callbacks that outlive a render (timers, answers) read when they run.
  const live = useRef({ motorId, restarting });
  useEffect(() => {
    live.current = { motorId, restarting };
  });

  // Counts the changes the page made to the motor (each one asks for a read soon after). A read is
  // stamped with the count at its start; its answer is taken only while no change has been made
  // since, so a state that may predate a change never replaces one that shows it.
  const changes = useRef(0);
  // Those waiting for the state after their change: each is settled by the first read that started
  // at or after its change number and came back (or failed), or when the motor goes.
  const afterChange = useRef<{ change: number; settle: () => void }[]>([]);
  // Goes up when a restart begins and when it ends: a read that overlapped either is of no use.
  const restartMark = useRef(0);

  const settleChangesUpTo = useCallback((change: number): void => {
    const due = afterChange.current.filter((w) => w.change <= change);
    if (due.length === 0) return;
    afterChange.current = afterChange.current.filter((w) => w.change > change);
    for (const w of due) w.settle();
  }, []);

  const refreshState = useCallback((): void => {
    const id = live.current.motorId;
    if (id === null) {
      settleChangesUpTo(Infinity);
      return;
    }
    // Read again when the restart is over.
    if (live.current.restarting) return;
    const changesBefore = changes.current;
    const restartBefore = restartMark.current;
    // An answer that arrives after the motor changed belongs to the previous one.
    const stillAsked = (): boolean => live.current.motorId === id && restartMark.current === restartBefore;
    readState().then(
      (state) => {
        if (!stillAsked() || changes.current !== changesBefore) return;
        setMotorState(state);
        setFailures(0);
        settleChangesUpTo(changesBefore);
      },
      () => {
        if (!stillAsked()) return;
        setFailures((n) => n + 1);
        // Nothing newer will be known for now; whoever waits shows what is known.
        settleChangesUpTo(changesBefore);
      },
    );
  }, [settleChangesUpTo]);

  const refreshStateSoon = useCallback((): Promise<void> => {
    const change = ++changes.current;
    const shown = new Promise<void>((settle) => afterChange.current.push({ change, settle }));
    setTimeout(refreshState, STATE_REFRESH_DELAY_MS);
    return shown;
  }, [refreshState]);

  // A restart forgets the state; once it is over the state is read at once.
  useEffect(() => {
    restartMark.current++;
    setMotorState(null);
    setFailures(0);
    if (!restarting) refreshState();
  }, [restarting, refreshState]);

  useEffect(() => {
    setMotorState(null);
    setFailures(0);
    if (motorId === null) return;
    refreshState();
    const timer = setInterval(refreshState, STATE_POLL_MS);
    return () => {
      clearInterval(timer);
      // The motor's states end here; nobody waits for one of them any longer.
      settleChangesUpTo(Infinity);
    };
  }, [motorId, refreshState, settleChangesUpTo]);

  return { motorState, stale: failures >= STALE_AFTER_FAILURES, refreshState, refreshStateSoon };
}
