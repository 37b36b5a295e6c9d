// The task editor's running operations: their busy text, shown under the bars and as the reason of
// the controls they block, and the timers that must not outlive the tab. An operation on a motor
// (write, read back, erase, the automatic start, the digital inputs) belongs to the motor it was
// started for: its text and its blocking show only while the tab shows that motor, so that the user
// who goes to another motor meanwhile finds that motor's editor free (what that motor does itself
// still holds it, through its activity), and finds them again back on the first. An operation of no
// motor (the files) shows and blocks whichever motor is shown. Blocking operations for the same motor,
// or of no motor, exclude each other; play and test run with the empty text and block nothing, so the
// stop stays at hand while they run.

import { useEffect, useRef, useState } from 'react';
import type { MotorKey } from '../../shared/motorIdentity';
import { isBlocking } from './editorRules';

interface Busy {
  text: string;
  /** The motor it was started for; null for an operation of no motor. */
  motor: MotorKey | null;
}

/** What the running operations show for the motor: the first blocking text, else "" or null. */
function busyFor(running: readonly Busy[], motor: MotorKey | null): string | null {
  const here = running.filter((b) => b.motor === null || b.motor === motor);
  return (here.find((b) => isBlocking(b.text)) ?? here[0])?.text ?? null;
}

export interface TaskOperation {
  /** The text of the operation running for the shown motor; "" for play and test; null when none runs. */
  busy: string | null;
  /**
   * Runs one operation for the motor (null: of no motor): shows its busy text, calls onStart (the tab
   * closes its confirmation), reports a failure, and in every case calls onSettled (the tab reads the
   * motor state again). Refuses to start while a blocking operation runs for that motor or of no motor.
   */
  operate(text: string, body: () => Promise<void>, motor?: MotorKey | null): Promise<void>;
  /** Runs fn after ms, unless the tab has gone by then. */
  later(ms: number, fn: () => void): void;
}

export interface OperationHooks {
  onStart(): void;
  reportError(err: unknown): void;
  onSettled(): void;
}

export function useTaskOperation(shown: MotorKey | null, hooks: OperationHooks): TaskOperation {
  const [running, setRunningState] = useState<readonly Busy[]>([]);
  const runningRef = useRef<readonly Busy[]>([]);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());
  // The hooks of the render an operation finishes in, not of the one it started in.
  const latest = useRef(hooks);
  useEffect(() => {
    latest.current = hooks;
  });

  useEffect(() => {
    const pending = timers.current;
    return () => {
      for (const timer of pending) clearTimeout(timer);
      pending.clear();
    };
  }, []);

  const setRunning = (next: readonly Busy[]): void => {
    runningRef.current = next;
    setRunningState(next);
  };

  const operate = async (text: string, body: () => Promise<void>, motor: MotorKey | null = null): Promise<void> => {
    if (isBlocking(busyFor(runningRef.current, motor))) return;
    const mine: Busy = { text, motor };
    setRunning([...runningRef.current, mine]);
    latest.current.onStart();
    try {
      await body();
    } catch (e) {
      latest.current.reportError(e);
    } finally {
      // An operation clears only its own text: a test that ends while a write runs leaves the write's.
      setRunning(runningRef.current.filter((b) => b !== mine));
      latest.current.onSettled();
    }
  };

  const later = (ms: number, fn: () => void): void => {
    const timer = setTimeout(() => {
      timers.current.delete(timer);
      fn();
    }, ms);
    timers.current.add(timer);
  };

  return { busy: busyFor(running, shown), operate, later };
}
