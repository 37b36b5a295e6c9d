// The automatic-start panel's own state: the start the user chooses (kept between openings of the
// panel) and what the motor holds now, read afresh each time the panel opens. A reading that comes
// back after the panel was opened again is an old one and is dropped; a failed reading leaves the
// panel without one.

import { useRef, useState } from 'react';
import { automationRead } from '../../api';
import type { AutomationStart, AutomationState } from '../../api/types';

export interface AutomationChoice {
  choice: AutomationStart;
  setChoice(choice: AutomationStart): void;
  /** What the motor holds, once read since the panel opened. */
  reading: AutomationState | null;
  /** Forgets the shown reading and reads the motor's again. */
  read(): void;
}

export function useAutomation(): AutomationChoice {
  const [choice, setChoice] = useState<AutomationStart>('playButton');
  const [reading, setReading] = useState<AutomationState | null>(null);
  const reads = useRef(0);

  const read = (): void => {
    setReading(null);
    const ticket = ++reads.current;
    automationRead().then(
      (value) => {
        if (reads.current === ticket) setReading(value);
      },
      () => {
        // The panel then shows no current setting; nothing else depends on it.
      },
    );
  };

  return { choice, setChoice, reading, read };
}
