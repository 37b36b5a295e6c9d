// The task card list as a value: the cards being edited, the undo stack, the selection, the open
// bodies and the card that flashes, changed only through cardListReducer. Every change of the list
// makes a new list value and never alters an old one, so a caller can tell by identity whether
// the list is still one it has seen (the one it sent to the motor, the one saved to a file).
// Nothing here touches the DOM.

import type { InterfaceDto, Step } from '../../api/types';
import { StepChecks, type StepIssue } from './issues';

export interface Card {
  /** Unique for the life of the list: keys are never reused, even after a card is gone. */
  readonly key: number;
  readonly step: Step;
}

export type CardList = readonly Card[];

/** Earlier lists kept for undo; the oldest goes when more would be kept. */
export const UNDO_LIMIT = 50;

export interface CardListState {
  readonly cards: CardList;
  /** Earlier lists, oldest first. */
  readonly undo: readonly CardList[];
  readonly selected: number | null;
  readonly expanded: ReadonlySet<number>;
  /**
   * Keys of cards that left the list while their body was open, as long as an undo can bring them
   * back: such a card comes back open, as it was when it went.
   */
  readonly leftOpen: ReadonlySet<number>;
  readonly flashed: number | null;
  readonly nextKey: number;
  /** Goes up at every change the owner must hear of (commits, field edits, undo). */
  readonly revision: number;
}

export const initialCardList: CardListState = {
  cards: [],
  undo: [],
  selected: null,
  expanded: new Set(),
  leftOpen: new Set(),
  flashed: null,
  nextKey: 1,
  revision: 0,
};

export type CardAction =
  /** A new card after the selected one, or at the end when none is selected. */
  | { type: 'add'; step: Step }
  /** A field edit: replaces the card's step without an undo entry. */
  | { type: 'edit'; key: number; step: Step }
  | { type: 'remove'; key: number }
  | { type: 'duplicate'; key: number }
  /** position counts the gaps between cards: 0 before the first, the card count after the last. */
  | { type: 'moveTo'; key: number; position: number }
  | { type: 'up'; key: number }
  | { type: 'down'; key: number }
  | { type: 'undo' }
  /** Replaces the list with these steps under new keys (read back, opened, the sample). */
  | { type: 'load'; steps: readonly Step[] }
  | { type: 'select'; key: number | null }
  | { type: 'toggle'; key: number }
  /** The flash of this card is over. */
  | { type: 'unflash'; key: number };

function sameList(a: CardList, b: CardList): boolean {
  return a.length === b.length && a.every((card, i) => card === b[i]);
}

function keysOf(cards: CardList): Set<number> {
  return new Set(cards.map((c) => c.key));
}

/**
 * Puts a new list in place. The old one goes onto the undo stack when the two differ; the owner
 * hears of every commit, whether or not the list differs. Open cards that leave the list are
 * remembered as open for as long as an undo can bring them back.
 */
function commit(state: CardListState, cards: CardList, rest: Partial<CardListState> = {}): CardListState {
  if (sameList(state.cards, cards)) return { ...state, ...rest, revision: state.revision + 1 };
  const kept = [...state.undo, state.cards];
  const undo = kept.slice(-UNDO_LIMIT);
  let leftOpen = state.leftOpen;
  if (state.expanded.size > 0) {
    const present = keysOf(cards);
    const leaving = [...state.expanded].filter((k) => !present.has(k));
    if (leaving.length > 0) leftOpen = new Set([...leftOpen, ...leaving]);
  }
  if (kept.length > undo.length && leftOpen.size > 0) {
    // The oldest list is gone: a card only it held can no longer come back.
    const gone = kept[0]!.filter((c) => leftOpen.has(c.key) && !undo.some((list) => list.some((d) => d.key === c.key)));
    if (gone.length > 0) {
      const lost = keysOf(gone);
      leftOpen = new Set([...leftOpen].filter((k) => !lost.has(k)));
    }
  }
  return { ...state, ...rest, cards, undo, leftOpen, revision: state.revision + 1 };
}

function indexOf(cards: CardList, key: number): number {
  return cards.findIndex((c) => c.key === key);
}

function withKey(set: ReadonlySet<number>, key: number): ReadonlySet<number> {
  return new Set(set).add(key);
}

function withoutKey(set: ReadonlySet<number>, key: number): ReadonlySet<number> {
  if (!set.has(key)) return set;
  const next = new Set(set);
  next.delete(key);
  return next;
}

function moveTo(state: CardListState, key: number, position: number): CardListState {
  const { cards } = state;
  const from = indexOf(cards, key);
  if (from < 0 || position < 0 || position > cards.length) return state;
  // Its own gap and the one right after it both leave the card where it is.
  if (position === from || position === from + 1) return state;
  const moved = cards[from]!;
  const rest = cards.filter((_, i) => i !== from);
  const at = position > from ? position - 1 : position;
  return commit(state, [...rest.slice(0, at), moved, ...rest.slice(at)], { flashed: key });
}

export function cardListReducer(state: CardListState, action: CardAction): CardListState {
  switch (action.type) {
    case 'add': {
      const key = state.nextKey;
      const after = state.selected === null ? -1 : indexOf(state.cards, state.selected);
      const at = after < 0 ? state.cards.length : after + 1;
      const card: Card = { key, step: action.step };
      return commit(state, [...state.cards.slice(0, at), card, ...state.cards.slice(at)], {
        nextKey: key + 1,
        selected: key,
        expanded: withKey(state.expanded, key),
        flashed: key,
      });
    }
    case 'edit': {
      const at = indexOf(state.cards, action.key);
      if (at < 0) return state;
      const cards = state.cards.map((c, i) => (i === at ? { key: c.key, step: action.step } : c));
      return { ...state, cards, revision: state.revision + 1 };
    }
    case 'remove': {
      const at = indexOf(state.cards, action.key);
      if (at < 0) return state;
      return commit(
        state,
        state.cards.filter((_, i) => i !== at),
        {
          selected: state.selected === action.key ? null : state.selected,
          expanded: withoutKey(state.expanded, action.key),
          flashed: state.flashed === action.key ? null : state.flashed,
        },
      );
    }
    case 'duplicate': {
      const at = indexOf(state.cards, action.key);
      if (at < 0) return state;
      const key = state.nextKey;
      // A deep copy: the copy's LED or byte list must not be the original's.
      const copy: Card = { key, step: structuredClone(state.cards[at]!.step) };
      return commit(state, [...state.cards.slice(0, at + 1), copy, ...state.cards.slice(at + 1)], {
        nextKey: key + 1,
        selected: key,
        flashed: key,
      });
    }
    case 'moveTo':
      return moveTo(state, action.key, action.position);
    case 'up': {
      const at = indexOf(state.cards, action.key);
      return at < 0 ? state : moveTo(state, action.key, at - 1);
    }
    case 'down': {
      const at = indexOf(state.cards, action.key);
      return at < 0 ? state : moveTo(state, action.key, at + 2);
    }
    case 'undo': {
      const cards = state.undo.at(-1);
      if (cards === undefined) return state;
      const present = keysOf(cards);
      // Cards that come back open again if they went while open; cards that stay keep their state.
      const back = [...state.leftOpen].filter((k) => present.has(k));
      return {
        ...state,
        cards,
        undo: state.undo.slice(0, -1),
        // Cards that came after the restored list are gone; nothing of theirs may stay chosen, and
        // with no redo they cannot come back.
        selected: state.selected !== null && present.has(state.selected) ? state.selected : null,
        expanded: new Set([...[...state.expanded].filter((k) => present.has(k)), ...back]),
        leftOpen: back.length > 0 ? new Set([...state.leftOpen].filter((k) => !present.has(k))) : state.leftOpen,
        flashed: state.flashed !== null && present.has(state.flashed) ? state.flashed : null,
        revision: state.revision + 1,
      };
    }
    case 'load': {
      const cards = action.steps.map((step, i) => ({ key: state.nextKey + i, step }));
      return commit(state, cards, {
        nextKey: state.nextKey + cards.length,
        selected: null,
        expanded: new Set(),
        flashed: null,
      });
    }
    case 'select':
      if (state.selected === action.key) return state;
      if (action.key !== null && indexOf(state.cards, action.key) < 0) return state;
      return { ...state, selected: action.key };
    case 'toggle':
      if (indexOf(state.cards, action.key) < 0) return state;
      return {
        ...state,
        expanded: state.expanded.has(action.key)
          ? withoutKey(state.expanded, action.key)
          : withKey(state.expanded, action.key),
      };
    case 'unflash':
      return state.flashed === action.key ? { ...state, flashed: null } : state;
  }
}

// ---- Values derived from the list -------------------------------------------------------------------

/** The highest step number; later steps share it, as they do in the frames sent to the motor. */
const MAX_STEP_NUMBER = 65535;

/** The step number of each step: memos have none, every other step counts from 1. */
export function stepNumbers(steps: readonly Step[]): (number | null)[] {
  let n = 0;
  return steps.map((step) => {
    if (step.type === 'memo') return null;
    n = Math.min(n + 1, MAX_STEP_NUMBER);
    return n;
  });
}

export interface CardListFacts {
  steps: Step[];
  numbers: (number | null)[];
  /** How many steps have a number (all but the memos). */
  n: number;
  issues: (readonly StepIssue[])[];
  errorCount: number;
  /** Some step has a number field that holds no number. */
  missingNumber: boolean;
  /** The last numbered step is a wait (a test run then stays followed until it is stopped). */
  endsWithWait: boolean;
}

export function cardListFacts(
  cards: CardList,
  iface: InterfaceDto | null,
  radioUsable: boolean | null,
  checks: StepChecks = new StepChecks(),
): CardListFacts {
  const steps = cards.map((c) => c.step);
  const numbers = stepNumbers(steps);
  const { issues, missingNumber } = checks.check(cards, iface, radioUsable);
  let n = 0;
  let errorCount = 0;
  let lastNumbered: Step | undefined;
  for (let i = 0; i < steps.length; i++) {
    if (steps[i]!.type !== 'memo') {
      n++;
      lastNumbered = steps[i];
    }
    for (const issue of issues[i]!) if (issue.level === 'error') errorCount++;
  }
  return {
    steps,
    numbers,
    n,
    issues,
    errorCount,
    missingNumber,
    endsWithWait: lastNumbered?.type === 'wait',
  };
}
