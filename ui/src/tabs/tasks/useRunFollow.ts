// Following a run of the task set on the cards: the run mode ("play" or "test") and the step the
// motor reports it is executing. The motor's step acknowledgements move the active step; a play
// ends when the motor state shows no set running any more, a test a moment after its last step
// reports; a stop on the tab, the loss of the connection and another motor taking its place end
// either at once.

import { useEffect, useRef, useState } from 'react';
import { onStep } from '../../api';
import type { MotorState } from '../../api/types';
import type { MotorKey } from '../../shared/motorIdentity';
import { COMMANDS } from '../../api/wire';
import { TEST_END_DELAY_MS, playIsOver, type RunMode } from './editorRules';

export interface RunFollow {
  runMode: RunMode | null;
  /** The step number the motor executes, or null. */
  activeStep: number | null;
  /** Play was pressed: no step is active yet, and until the motor answers, no state ends a play. */
  playPressed(): void;
  /** The motor refused the play pressed: the run followed before goes on as it was. */
  playRefused(): void;
  /** The motor took the play: the run is followed from now on, judged by the states read after it. */
  playing(): void;
  /** A test starts: followed from before its command. */
  testing(): void;
  /** The tab's stop: nothing is followed any more. */
  stopped(): void;
}

export interface RunFacts {
  /** The connected motor, or null while none is. */
  motor: MotorKey | null;
  motorState: MotorState | null;
  /** How many steps have a number. */
  n: number;
  /** The last numbered step is a wait. */
  endsWithWait: boolean;
}

export function useRunFollow({ motor, motorState, n, endsWithWait }: RunFacts): RunFollow {
  const [runMode, setRunMode] = useState<RunMode | null>(null);
  const [activeStep, setActiveStep] = useState<number | null>(null);
  const playAnsweredAt = useRef(0);
  // The motor state as the page knew it when the play was answered: read, or under way, before the
  // motor started the set, it cannot tell that the play is over. On a loaded machine the answer can
  // come later than the motor reports its run, so the time a play is followed for counts from it too.
  const latestState = useRef(motorState);
  latestState.current = motorState;
  const stateAtPlay = useRef<MotorState | null>(null);
  // A play pressed and not answered yet: the states read meanwhile may have been read before the motor
  // took it (after the stop that ended the run before, say), so none of them can tell it is over.
  const playAsked = useRef(false);

  useEffect(() => {
    setRunMode(null);
    setActiveStep(null);
  }, [motor]);

  useEffect(
    () =>
      onStep((event) => {
        if (event.cmd === COMMANDS.play.code) {
          if (event.info > 0) setActiveStep(null);
          return;
        }
        if (event.id > 0) setActiveStep(event.id);
      }),
    [],
  );

  useEffect(() => {
    if (runMode !== 'play' || playAsked.current || motorState === null || motorState === stateAtPlay.current) return;
    if (playIsOver(motorState.flashState, Date.now(), playAnsweredAt.current)) {
      setRunMode(null);
      setActiveStep(null);
    }
  }, [motorState, runMode]);

  // A test ends a moment after its last step reports; one that ends in a wait stays followed until
  // it is stopped, since the motor only reports the start of the wait.
  useEffect(() => {
    if (runMode !== 'test' || activeStep === null || activeStep < n || endsWithWait) return;
    const timer = setTimeout(() => setRunMode(null), TEST_END_DELAY_MS);
    return () => clearTimeout(timer);
  }, [runMode, activeStep, n, endsWithWait]);

  return {
    runMode,
    activeStep,
    playPressed: () => {
      playAsked.current = true;
      setActiveStep(null);
    },
    playRefused: () => {
      playAsked.current = false;
    },
    playing: () => {
      playAsked.current = false;
      playAnsweredAt.current = Date.now();
      stateAtPlay.current = latestState.current;
      setRunMode('play');
    },
    testing: () => {
      setActiveStep(null);
      setRunMode('test');
    },
    stopped: () => {
      setRunMode(null);
      setActiveStep(null);
    },
  };
}
