// The motor's slot directory as the task editor knows it: loaded when a motor connects (another
// motor too, taken over without a disconnect between) and after a write (also a failed one) or an
// erase, cleared when it goes. An answer that arrives after the motor changed belongs to another
// motor and is dropped.

import { useCallback, useEffect, useRef, useState } from 'react';
import { tasksetList } from '../../api';
import type { TaskSetInfo } from '../../api/types';
import type { MotorKey } from '../../shared/motorIdentity';

export interface SlotList {
  /** The directory, or null while none is loaded. */
  slots: TaskSetInfo[] | null;
  /** Loads the directory again; a failure goes to the error reporter given. */
  loadSlots(): void;
  /**
   * Loads the directory again and drops a failure: after a failed write, whose own failure is what
   * the user is told (the motor may have gone with it).
   */
  reloadSlotsQuietly(): void;
}

/** The slot directory of `motor`, the connected motor (null while none is). */
export function useSlotList(motor: MotorKey | null, reportError: (err: unknown) => void): SlotList {
  const [slots, setSlots] = useState<TaskSetInfo[] | null>(null);
  // Bumped at every change of motor: a slot list asked for before it belongs to another motor.
  const generation = useRef(0);
  const report = useRef(reportError);
  useEffect(() => {
    report.current = reportError;
  });

  const load = useCallback((reportFailure: boolean): void => {
    const asked = generation.current;
    tasksetList().then(
      (list) => {
        if (generation.current === asked) setSlots(list);
      },
      (e: unknown) => {
        if (reportFailure && generation.current === asked) report.current(e);
      },
    );
  }, []);
  const loadSlots = useCallback((): void => load(true), [load]);
  const reloadSlotsQuietly = useCallback((): void => load(false), [load]);

  useEffect(() => {
    generation.current++;
    // Another motor's directory is not shown while this one's loads.
    setSlots(null);
    if (motor !== null) loadSlots();
  }, [motor, loadSlots]);

  return { slots, loadSlots, reloadSlotsQuietly };
}
