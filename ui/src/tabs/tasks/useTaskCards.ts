// The task editor's hold on its card list: the list state, the values derived from it, and one
// stable function that applies a change. The change is worked out at once, not at the next
// render, so that the owner hears of it before anything else it does in the same handler: a read
// back loads the list (a change) and then marks the editor as saved, in that order.

import { useCallback, useMemo, useRef, useState } from 'react';
import type { InterfaceDto, MotorState, Step } from '../../api/types';
import {
  cardListFacts,
  cardListReducer,
  initialCardList,
  type CardAction,
  type CardList,
  type CardListFacts,
  type CardListState,
} from './cardList';
import { StepChecks } from './issues';

export interface TaskCards {
  state: CardListState;
  facts: CardListFacts;
  /** Applies a change; the changed notice is given before it returns. Stable for the owner's life. */
  apply: (action: CardAction) => void;
  /** The list as it is now, also in a callback that outlived the render it came from. */
  current: () => CardList;
  /** Replaces the list with these steps (an undoable change). */
  load: (steps: readonly Step[]) => void;
}

export function useTaskCards(motorState: MotorState | null, onChanged: () => void): TaskCards {
  const [state, setState] = useState(initialCardList);
  const latest = useRef(state);
  const notify = useRef(onChanged);
  notify.current = onChanged;

  const apply = useCallback((action: CardAction): void => {
    const before = latest.current;
    const after = cardListReducer(before, action);
    if (after === before) return;
    latest.current = after;
    setState(after);
    if (after.revision !== before.revision) notify.current();
  }, []);

  const current = useCallback((): CardList => latest.current.cards, []);
  const load = useCallback((steps: readonly Step[]): void => apply({ type: 'load', steps }), [apply]);

  // The state is read anew every second; the checks run again only when the flags they use change,
  // and then only for the cards whose step or place in the rules changed (StepChecks).
  const ifaceText = JSON.stringify(motorState?.interface ?? null);
  const iface = useMemo(() => JSON.parse(ifaceText) as InterfaceDto | null, [ifaceText]);
  const radioUsable = motorState?.radioUsable ?? null;
  const checks = useRef<StepChecks | null>(null);
  checks.current ??= new StepChecks();
  const stepChecks = checks.current;
  const facts = useMemo(
    () => cardListFacts(state.cards, iface, radioUsable, stepChecks),
    [state.cards, iface, radioUsable, stepChecks],
  );

  return { state, facts, apply, current, load };
}
