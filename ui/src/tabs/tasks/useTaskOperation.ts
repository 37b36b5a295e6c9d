// The task editor's one running operation: its busy text, shown under the bars and as the reason of
// the controls it blocks, and the timers that must not outlive the tab. Write, read back, erase,
// the files, the automatic start and the digital inputs block each other; play and test run with
// the empty text and block nothing, so the stop stays at hand while they run.

import { useEffect, useRef, useState } from 'react';
import { isBlocking } from './editorRules';

interface Busy {
  text: string;
  /** Whose text it is: an operation only clears the busy text it set itself. */
  owner: object;
}

export interface TaskOperation {
  /** The text of the running operation; "" for play and test; null when none runs. */
  busy: string | null;
  /**
   * Runs one operation: shows its busy text, calls onStart (the tab closes its confirmation),
   * reports a failure, and in every case calls onSettled (the tab reads the motor state again).
   * Refuses to start while another blocking operation runs.
   */
  operate(text: string, body: () => Promise<void>): Promise<void>;
  /** Runs fn after ms, unless the tab has gone by then. */
  later(ms: number, fn: () => void): void;
}

export interface OperationHooks {
  onStart(): void;
  reportError(err: unknown): void;
  onSettled(): void;
}

export function useTaskOperation(hooks: OperationHooks): TaskOperation {
  const [busy, setBusyState] = useState<Busy | null>(null);
  const busyRef = useRef<Busy | null>(null);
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

  const setBusy = (next: Busy | null): void => {
    busyRef.current = next;
    setBusyState(next);
  };

  const operate = async (text: string, body: () => Promise<void>): Promise<void> => {
    if (isBlocking(busyRef.current?.text ?? null)) return;
    const mine: Busy = { text, owner: {} };
    setBusy(mine);
    latest.current.onStart();
    try {
      await body();
    } catch (e) {
      latest.current.reportError(e);
    } finally {
      // A test that ends while a write runs must leave the write's text, and its blocking, alone.
      if (busyRef.current === mine) setBusy(null);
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

  return { busy: busy?.text ?? null, operate, later };
}
