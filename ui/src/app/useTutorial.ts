// The first-run guide's progress: which step is shown (none once the user finished or skipped it),
// the flag in local storage that keeps it finished across starts, and the requests for the task
// editor's example that its last step makes.

import { useEffect, useState } from 'react';
import { LAST_TUTORIAL_STEP, TUTORIAL_DONE_KEY } from './Tutorial';

export interface TutorialProgress {
  /** 0 to LAST_TUTORIAL_STEP, or null while the guide is hidden. */
  step: number | null;
  /** The next step; the last one stays. */
  next(): void;
  /** Hides the guide and remembers that it is done. */
  finish(): void;
  /** Shows the guide from its first step again (the stored flag stays). */
  restart(): void;
  /** Goes up by one each time the guide asks the task editor to open its example. */
  exampleRequests: number;
  /** Asks for the example and finishes the guide. */
  openExample(): void;
}

function readTutorialDone(): boolean {
  try {
    return localStorage.getItem(TUTORIAL_DONE_KEY) === '1';
  } catch {
    return false;
  }
}

function storeTutorialDone(): void {
  try {
    localStorage.setItem(TUTORIAL_DONE_KEY, '1');
  } catch {
    // Without storage the tutorial shows again at the next start; nothing else depends on it.
  }
}

export function useTutorial(connected: boolean): TutorialProgress {
  const [step, setStep] = useState<number | null>(() => (readTutorialDone() ? null : 0));
  const [exampleRequests, setExampleRequests] = useState(0);

  // Connecting is what the first step asks for, however the user did it.
  useEffect(() => {
    if (connected) setStep((s) => (s === 0 ? 1 : s));
  }, [connected]);

  const finish = (): void => {
    setStep(null);
    storeTutorialDone();
  };

  return {
    step,
    next: () => setStep((s) => (s === null ? null : Math.min(s + 1, LAST_TUTORIAL_STEP))),
    finish,
    restart: () => setStep(0),
    exampleRequests,
    openExample: () => {
      setExampleRequests((n) => n + 1);
      finish();
    },
  };
}
